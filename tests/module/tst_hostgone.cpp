#include "Ev3Sound.h"
#include "ev3.h"
#include "ev3legomodule.h"
#include "ev3motor.h"
#include "fakebrick.h"
#include "testbytes.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

// A host that goes leaves nobody driving the robot: the module against the
// in-test brick (fixed ports: run in a private network) and a host on a port
// of its own, which closes its connection while motors run or a tone plays.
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

const QByteArray breakFrame = QByteArray::fromHex("07 00 00 00 80 00 00 94 00");

QByteArray boolBytes(bool value)
{
    return QByteArray(1, value ? '\x01' : '\x00');
}

// The module's lines about its lost host.
QStringList hostLines;
QtMessageHandler previousHandler = nullptr;

void catchHostLines(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(QLatin1String("Host connection ended")))
        hostLines << message;
    previousHandler(type, context, message);
}

// The module, its link (which the module keeps alive on purpose, so the test
// releases it after the module), the brick and the host.
class Rig
{
public:
    Rig()
        : module(QStringLiteral("127.0.0.1"), listen())
        , link(module.link())
    { }

    QString listen()
    {
        host.listen(QHostAddress::LocalHost);
        return QString::number(host.serverPort());
    }

    bool connectHost()
    {
        module.tryConnect();
        if (!host.waitForNewConnection(5000))
            return false;
        peer.reset(host.nextPendingConnection());
        return QTest::qWaitFor([this] { return module.isActive(); }, 5000);
    }

    // The host closes its connection; true once the module has heard it.
    bool hostCloses()
    {
        QSignalSpy lost(&module, &ModuleBaseAppVRK::hostLost);
        peer->disconnectFromHost();
        return lost.wait(5000);
    }

    bool connectBrick()
    {
        if (!started && !(started = brick.start()))
            return false;
        for (int round = 0; round < 40 && !brickConnected(); ++round) {
            if (link->connectionState() == Ev3::Searching)
                brick.sendBeacon();
            QSignalSpy states(link, &Ev3::connectionStateChanged);
            states.wait(250);
        }
        return brickConnected()
            && QTest::qWaitFor([this] { return brick.clientConnected(); }, 5000);
    }

    bool dropBrick()
    {
        brick.closeClient();
        return QTest::qWaitFor([this] { return !brickConnected(); }, 5000);
    }

    bool brickConnected() const { return link->connectionState() == Ev3::Connected; }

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

    template<typename T>
    T *create()
    {
        return qobject_cast<T *>(
            module.createComponent(ComponentBase::classIdFor(T::staticMetaObject)));
    }
    bool write(ComponentBase *component, const char *name, const QByteArray &bytes)
    {
        return module.writeObject(component->componentId, QString::fromLatin1(name), bytes);
    }
    bool setPower(Ev3Motor *motor, float power)
    {
        return write(motor, "inValue", floatBytes(power));
    }

    QTcpServer host;
    std::unique_ptr<QTcpSocket> peer;
    FakeBrick brick;
    Ev3LegoModule module;
    Ev3 *link;

private:
    bool started = false;
};

enum Setup { RunningMotor, MotorLeftItsPort, ToneAndMotorAtRest, NothingToStop };

} // namespace

Q_DECLARE_METATYPE(Setup)

class tst_HostGone : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { previousHandler = qInstallMessageHandler(catchHostLines); }
    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }
    void init() { hostLines.clear(); }
    void motorsStopAndToneEnds_data();
    void motorsStopAndToneEnds();
    void hostGoesWhileTheBrickIsAway();
};

void tst_HostGone::motorsStopAndToneEnds_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("line");

    const QString tail = QStringLiteral(", so that the robot does not move on its own.");
    QTest::newRow("a running motor")
        << RunningMotor << powerFrame(1, 0) + stopFrame(1)
        << QStringLiteral("Host connection ended: stopped the EV3 motor") + tail;
    // The first motor moved to port B while it ran on A; the second one holds
    // A at rest. A still runs at 50 on the brick and gets its brake too.
    QTest::newRow("a motor that left its running port")
        << MotorLeftItsPort << powerFrame(2, 0) + stopFrame(2) + stopFrame(1)
        << QStringLiteral("Host connection ended: stopped the 2 EV3 motors") + tail;
    // A motor at rest that drove port A: the brake again does no harm.
    QTest::newRow("a tone, a motor at rest")
        << ToneAndMotorAtRest << breakFrame + stopFrame(1)
        << QStringLiteral("Host connection ended: stopped the EV3 motor and ended the tone") + tail;
    QTest::newRow("a sound that never played") << NothingToStop << QByteArray() << QString();
}

void tst_HostGone::motorsStopAndToneEnds()
{
    QFETCH(Setup, setup);
    QFETCH(QByteArray, expected);
    QFETCH(QString, line);

    Rig rig;
    QVERIFY(rig.connectHost());
    // The first component starts the search for the brick.
    Ev3Motor *motor = setup == NothingToStop ? nullptr : rig.create<Ev3Motor>();
    Ev3Motor *second = setup == MotorLeftItsPort ? rig.create<Ev3Motor>() : nullptr;
    Ev3Sound *sound
        = setup == NothingToStop || setup == ToneAndMotorAtRest ? rig.create<Ev3Sound>() : nullptr;
    QVERIFY(rig.connectBrick());
    switch (setup) {
    case RunningMotor:
        QVERIFY(rig.setPower(motor, 50));
        break;
    case MotorLeftItsPort:
        QVERIFY(rig.setPower(second, 30));
        QVERIFY(rig.setPower(second, 0));
        QVERIFY(rig.setPower(motor, 50));
        QVERIFY(rig.write(motor, "portA", boolBytes(false)));
        QVERIFY(rig.write(motor, "portB", boolBytes(true)));
        break;
    case ToneAndMotorAtRest:
        QVERIFY(rig.setPower(motor, 50));
        QVERIFY(rig.setPower(motor, 0));
        QVERIFY(rig.write(sound, "duration", floatBytes(10000)));
        QVERIFY(rig.write(sound, "frequency", floatBytes(440)));
        break;
    case NothingToStop:
        break;
    }
    QVERIFY(!rig.takeReceived().startsWith("marker never arrived"));

    QVERIFY(rig.hostCloses());
    QCOMPARE(rig.takeReceived().toHex(' '), expected.toHex(' '));
    QCOMPARE(hostLines, line.isEmpty() ? QStringList() : QStringList{line});
    if (motor) {
        QCOMPARE(motor->power(), 0);
        QCOMPARE(motor->inValue.value(), 0.0f);
    }

    // The components stay. A host that comes back and asks for a power
    // starts the motor again, also the power asked for before.
    QCOMPARE(rig.module.componentMap.size(), int(!!motor) + int(!!second) + int(!!sound));
    QVERIFY(rig.connectHost());
    if (setup == RunningMotor) {
        QVERIFY(rig.setPower(motor, 50));
        QCOMPARE(rig.takeReceived().toHex(' '), (powerFrame(1, 50) + startFrame(1)).toHex(' '));
    }
}

// Nothing can reach the brick while it is away; once it is back, the motor
// is told to rest, never to start.
void tst_HostGone::hostGoesWhileTheBrickIsAway()
{
    Rig rig;
    QVERIFY(rig.connectHost());
    Ev3Motor *motor = rig.create<Ev3Motor>();
    QVERIFY(rig.connectBrick());
    QVERIFY(rig.setPower(motor, 50));
    QCOMPARE(rig.takeReceived().toHex(' '), (powerFrame(1, 50) + startFrame(1)).toHex(' '));
    QVERIFY(rig.dropBrick());

    QVERIFY(rig.hostCloses());
    QCOMPARE(motor->power(), 0);
    // The module searches again by itself a second after the drop.
    QVERIFY(rig.connectBrick());
    QCOMPARE(rig.takeReceived().toHex(' '), (powerFrame(1, 0) + stopFrame(1)).toHex(' '));
}

QTEST_GUILESS_MAIN(tst_HostGone)
#include "tst_hostgone.moc"
