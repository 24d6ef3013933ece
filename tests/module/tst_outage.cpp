#include "ev3.h"
#include "ev3legomodule.h"
#include "ev3motor.h"
#include "fakebrick.h"
#include "testbytes.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

// What the brick does after an outage is what the host asked for meanwhile:
// the module against the in-test brick, which drops the connection while the
// host changes its motors (fixed ports: run in a private network).
namespace {

QByteArray frame(const QByteArray &payload)
{
    QByteArray header(7, '\0');
    header[0] = char(payload.size() + 5);
    header[4] = char(0x80);
    return header + payload;
}

QByteArray powerFrame(quint8 mask, int power)
{
    QByteArray payload = QByteArray::fromHex("A78100810081FF A481008100 8100");
    payload[4] = char(mask);
    payload[11] = char(mask);
    payload[13] = char(qint8(power));
    return frame(payload);
}

QByteArray startFrame(quint8 mask)
{
    QByteArray payload = QByteArray::fromHex("A681008100");
    payload[4] = char(mask);
    return frame(payload);
}

QByteArray stopFrame(quint8 mask)
{
    QByteArray payload = QByteArray::fromHex("A3810081008101");
    payload[4] = char(mask);
    return frame(payload);
}

QByteArray boolBytes(bool value)
{
    return QByteArray(1, value ? '\x01' : '\x00');
}

// The module, its link (which the module keeps alive on purpose, so the test
// releases it after the module) and the brick.
class Rig
{
public:
    Rig()
        : link(module.link())
    { }

    bool connect()
    {
        if (!started && !(started = brick.start()))
            return false;
        for (int round = 0; round < 40 && !connected(); ++round) {
            if (link->connectionState() == Ev3::Searching)
                brick.sendBeacon();
            QSignalSpy states(link, &Ev3::connectionStateChanged);
            states.wait(250);
        }
        return connected() && QTest::qWaitFor([this] { return brick.clientConnected(); }, 5000);
    }

    bool drop()
    {
        brick.closeClient();
        return QTest::qWaitFor([this] { return !connected(); }, 5000);
    }

    bool connected() const { return link->connectionState() == Ev3::Connected; }

    // Everything the brick received since the last call, up to a marker frame
    // that no component sends.
    QByteArray takeReceived()
    {
        const QByteArray marker("\x04\x00\xFE\xED\xFA\xCE", 6);
        link->sendDirectCommand(marker);
        if (!QTest::qWaitFor([&] { return brick.received().endsWith(marker); }, 5000))
            return "marker never arrived: " + brick.received().toHex(' ');
        QByteArray bytes = brick.received();
        brick.clearReceived();
        bytes.chop(marker.size());
        return bytes;
    }

    Ev3Motor *createMotor()
    {
        return qobject_cast<Ev3Motor *>(
            module.createComponent(ComponentBase::classIdFor(Ev3Motor::staticMetaObject)));
    }
    bool write(Ev3Motor *motor, const char *name, const QByteArray &bytes)
    {
        return module.writeObject(motor->componentId, QString::fromLatin1(name), bytes);
    }
    bool setPower(Ev3Motor *motor, float power)
    {
        return write(motor, "inValue", floatBytes(power));
    }

    FakeBrick brick;
    Ev3LegoModule module;
    Ev3 *link;

private:
    bool started = false;
};

enum Outage {
    WritesZero,
    WritesAnotherPower,
    DestroysTheMotor,
    MovesToPortB,
    DestroysAndCreatesAMotorAtRest,
    DestroysOneOfTwo,
    NothingHappens,
};

} // namespace

Q_DECLARE_METATYPE(Outage)

class tst_Outage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void brickDoesWhatTheHostAsked_data();
    void brickDoesWhatTheHostAsked();
    void motorThatNeverDroveSendsNothing();
};

void tst_Outage::brickDoesWhatTheHostAsked_data()
{
    QTest::addColumn<Outage>("outage");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QByteArray>("again"); // after a second outage

    QTest::newRow("the host writes 0")
        << WritesZero << powerFrame(1, 0) + stopFrame(1) << powerFrame(1, 0) + stopFrame(1);
    QTest::newRow("the host writes another power")
        << WritesAnotherPower << powerFrame(1, -20) + startFrame(1)
        << powerFrame(1, -20) + startFrame(1);
    // Its destructor's stop fell due while the link was down; port A alone
    // gets the stop, the ports nobody drove get nothing. Stopped once, port A
    // is left alone from then on.
    QTest::newRow("the host destroys the motor")
        << DestroysTheMotor << stopFrame(1) << QByteArray();
    QTest::newRow("the motor moves to port B")
        << MovesToPortB << stopFrame(1) + powerFrame(2, 50) + startFrame(2)
        << powerFrame(2, 50) + startFrame(2);
    // The new motor on port A never drove it: port A must not run on.
    QTest::newRow("a new motor at rest takes port A")
        << DestroysAndCreatesAMotorAtRest << stopFrame(1) << QByteArray();
    QTest::newRow("one of two motors destroyed")
        << DestroysOneOfTwo << stopFrame(1) + powerFrame(2, 30) + startFrame(2)
        << powerFrame(2, 30) + startFrame(2);
    QTest::newRow("nothing changes")
        << NothingHappens << powerFrame(1, 50) + startFrame(1) << powerFrame(1, 50) + startFrame(1);
}

void tst_Outage::brickDoesWhatTheHostAsked()
{
    QFETCH(Outage, outage);
    QFETCH(QByteArray, expected);
    QFETCH(QByteArray, again);

    Rig rig;
    Ev3Motor *motor = rig.createMotor();
    QVERIFY(motor);
    Ev3Motor *second = nullptr;
    QVERIFY(rig.connect());
    QVERIFY(rig.setPower(motor, 50));
    if (outage == DestroysOneOfTwo) {
        second = rig.createMotor();
        QVERIFY(rig.write(second, "portA", boolBytes(false)));
        QVERIFY(rig.write(second, "portB", boolBytes(true)));
        QVERIFY(rig.setPower(second, 30));
    }
    QVERIFY(!rig.takeReceived().isEmpty());

    QVERIFY(rig.drop());
    switch (outage) {
    case WritesZero:
        QVERIFY(rig.setPower(motor, 0));
        break;
    case WritesAnotherPower:
        QVERIFY(rig.setPower(motor, -20));
        break;
    case DestroysTheMotor:
    case DestroysOneOfTwo:
        QVERIFY(rig.module.destroyComponent(motor->componentId));
        break;
    case MovesToPortB:
        QVERIFY(rig.write(motor, "portA", boolBytes(false)));
        QVERIFY(rig.write(motor, "portB", boolBytes(true)));
        break;
    case DestroysAndCreatesAMotorAtRest:
        QVERIFY(rig.module.destroyComponent(motor->componentId));
        QVERIFY(rig.createMotor());
        break;
    case NothingHappens:
        break;
    }

    // The module searches again by itself a second after the drop.
    QVERIFY(rig.connect());
    QCOMPARE(rig.takeReceived().toHex(' '), expected.toHex(' '));

    QVERIFY(rig.drop());
    QVERIFY(rig.connect());
    QCOMPARE(rig.takeReceived().toHex(' '), again.toHex(' '));
}

void tst_Outage::motorThatNeverDroveSendsNothing()
{
    Rig rig;
    QVERIFY(rig.createMotor());
    QVERIFY(rig.connect());
    QCOMPARE(rig.takeReceived(), QByteArray());
    QVERIFY(rig.drop());
    QVERIFY(rig.connect());
    QCOMPARE(rig.takeReceived(), QByteArray());
}

QTEST_GUILESS_MAIN(tst_Outage)
#include "tst_outage.moc"
