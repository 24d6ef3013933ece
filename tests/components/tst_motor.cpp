/*
 * Drives Ev3Motor over a real link to the in-test brick and compares the exact bytes that arrive.
 * A test writes an input value or a setting, through the host or directly on the motor, then calls
 * takeReceived(), which returns and clears what came in, so a comparison covers only the steps
 * since the last one. Small builders produce the expected frames, and runAndStopBytes() ties them
 * to literal bytes. The link is declared before the host or motor that uses it, because a running
 * motor still sends its stop while it is destroyed.
 */
#include "brickconnection.h"
#include "componenthost.h"
#include "ev3motor.h"
#include "testbytes.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <cmath>
#include <limits>

namespace {

// A frame as the link sends a payload without reply: counter 0, no variables.
QByteArray frame(const QByteArray &payload)
{
    // The length leaves out its own two bytes, so it is the five other header bytes plus the
    // payload: the 5-byte start payload gives 0x0A, the 14 bytes of a power frame give 0x13. Only
    // the low length byte is filled in, which holds for payloads of up to 250 bytes.
    QByteArray header(7, '\0');
    header[0] = char(payload.size() + 5);
    header[4] = char(0x80);
    return header + payload;
}

// positive picks the last byte: 01 for true, FF (-1 as a signed byte) for false. The result is a
// bare payload, because powerFrame() puts it in front of the power command inside a single frame,
// while setPolarity() expects it framed alone.
QByteArray polarityPayload(quint8 mask, bool positive)
{
    QByteArray payload = hex("A781008100");
    payload[4] = char(mask);
    return payload + hex("81") + QByteArray(1, positive ? '\x01' : '\xFF');
}

// One frame carries polarity first and power second, both for the same ports. revers is passed on
// as positive, so the default false expects FF. The power is a signed byte: 50 becomes 32 and -50
// becomes CE, in hex.
QByteArray powerFrame(quint8 mask, int power, bool revers = false, bool speed = false)
{
    QByteArray output = hex("A481008100");
    output[0] = char(speed ? 0xA5 : 0xA4);
    output[4] = char(mask);
    output += hex("81") + QByteArray(1, char(qint8(power)));
    return frame(polarityPayload(mask, revers) + output);
}

// Expected when the motor leaves rest and when a running motor is repeated after a reconnection,
// but not between two running powers.
QByteArray startFrame(quint8 mask)
{
    QByteArray payload = hex("A681008100");
    payload[4] = char(mask);
    return frame(payload);
}

// Follows a power frame of 0 in the expectations and never stands alone: coming to rest takes both
// frames, in that order.
QByteArray stopFrame(quint8 mask)
{
    QByteArray payload = hex("A3810081008101");
    payload[4] = char(mask);
    return frame(payload);
}

// For a motor made without a host: stores the value where the object keeps it, then reports the
// change under the object's name. Storing alone calls nothing on the motor, so it would send
// nothing.
void setInValue(Ev3Motor &motor, float value)
{
    *motor.inValue.valuePointer = value;
    motor.objectChangeEvent(QStringLiteral("inValue"));
}

void setFlag(Ev3Motor &motor, zuObject<bool> &object, bool value)
{
    *object.valuePointer = value;
    motor.objectChangeEvent(object.name);
}

constexpr float infinity = std::numeric_limits<float>::infinity();
const float notANumber = std::numeric_limits<float>::quiet_NaN();

} // namespace

class tst_Motor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void runAndStopBytes();
    void powerChanges_data();
    void powerChanges();
    void portMasks_data();
    void portMasks();
    void portChangesWhileRunning();
    void polarityAndOpcode_data();
    void polarityAndOpcode();
    void setPolarity_data();
    void setPolarity();
    void powerProperty();
    void destructor_data();
    void destructor();
    void resendAfterReconnection_data();
    void resendAfterReconnection();
    void powerWrittenAsTheLinkConnectsGoesOutOnce();
    void noLinkNoCrash();
    void brake_data();
    void brake();
    void brakeWhileTheLinkIsDown();
};

// Writes the expected bytes out in full, independent of the builders above. Going to 50 gives
// polarity and power in one frame, then a start frame; going to 0 gives polarity with power 0,
// then a stop frame. The mask is 01 and the polarity FF without any setting, so a new motor has
// port A on and no other.
void tst_Motor::runAndStopBytes()
{
    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    ComponentHost host(&link.ev3);
    Ev3Motor *motor = host.create<Ev3Motor>();
    QVERIFY(motor);

    QVERIFY(host.writeFloat(motor, QStringLiteral("inValue"), 50));
    QCOMPARE(link.takeReceived().toHex(' '),
             hex("13 00 00 00 80 00 00 A7 81 00 81 01 81 FF A4 81 00 81 01 81 32"
                 "0A 00 00 00 80 00 00 A6 81 00 81 01")
                 .toHex(' '));
    QVERIFY(host.writeFloat(motor, QStringLiteral("inValue"), 0));
    QCOMPARE(link.takeReceived().toHex(' '),
             hex("13 00 00 00 80 00 00 A7 81 00 81 01 81 FF A4 81 00 81 01 81 00"
                 "0C 00 00 00 80 00 00 A3 81 00 81 01 81 01")
                 .toHex(' '));
}

// The expected column is the whole traffic of a row, not just the last command. A value is clamped
// to -100..100, loses its fraction and is then compared with the power in force: 250 and 180 both
// give 100, so the second sends nothing.
void tst_Motor::powerChanges_data()
{
    QTest::addColumn<QVector<float>>("inValues");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("power");

    QTest::newRow("37.9 truncates to 37")
        << QVector<float>{37.9f} << powerFrame(1, 37) + startFrame(1) << 37;
    QTest::newRow("-37.9 truncates to -37")
        << QVector<float>{-37.9f} << powerFrame(1, -37) + startFrame(1) << -37;
    QTest::newRow("0.9 from rest sends nothing") << QVector<float>{0.9f} << QByteArray() << 0;
    QTest::newRow("250 clamps, 180 changes nothing")
        << QVector<float>{250, 180} << powerFrame(1, 100) + startFrame(1) << 100;
    QTest::newRow("-250 clamps") << QVector<float>{-250} << powerFrame(1, -100) + startFrame(1)
                                 << -100;
    QTest::newRow("running to another power")
        << QVector<float>{50, 60} << powerFrame(1, 50) + startFrame(1) + powerFrame(1, 60) << 60;
    QTest::newRow("forward to backward")
        << QVector<float>{50, -50} << powerFrame(1, 50) + startFrame(1) + powerFrame(1, -50) << -50;
    QTest::newRow("running to rest")
        << QVector<float>{50, 0}
        << powerFrame(1, 50) + startFrame(1) + powerFrame(1, 0) + stopFrame(1) << 0;
    QTest::newRow("-0.5 truncates to rest")
        << QVector<float>{20, -0.5f}
        << powerFrame(1, 20) + startFrame(1) + powerFrame(1, 0) + stopFrame(1) << 0;
    QTest::newRow("same power again")
        << QVector<float>{50, 50.7f} << powerFrame(1, 50) + startFrame(1) << 50;
    // The stop in the middle makes a second start necessary; going from 10 to -10 directly would
    // only send the new power.
    QTest::newRow("rest to running twice") << QVector<float>{10, 0, -10}
                                           << powerFrame(1, 10) + startFrame(1) + powerFrame(1, 0)
            + stopFrame(1) + powerFrame(1, -10) + startFrame(1)
                                           << -10;
    // Values without a faithful int: saturated, or (NaN) no change at all.
    QTest::newRow("1e20") << QVector<float>{1e20f} << powerFrame(1, 100) + startFrame(1) << 100;
    QTest::newRow("-1e20") << QVector<float>{-1e20f} << powerFrame(1, -100) + startFrame(1) << -100;
    QTest::newRow("infinity") << QVector<float>{infinity} << powerFrame(1, 100) + startFrame(1)
                              << 100;
    QTest::newRow("-infinity") << QVector<float>{-infinity} << powerFrame(1, -100) + startFrame(1)
                               << -100;
    QTest::newRow("NaN at rest") << QVector<float>{notANumber} << QByteArray() << 0;
    QTest::newRow("NaN while running")
        << QVector<float>{40, notANumber} << powerFrame(1, 40) + startFrame(1) << 40;
    QTest::newRow("NaN then a power")
        << QVector<float>{40, notANumber, 0}
        << powerFrame(1, 40) + startFrame(1) + powerFrame(1, 0) + stopFrame(1) << 0;
}

void tst_Motor::powerChanges()
{
    QFETCH(QVector<float>, inValues);
    QFETCH(QByteArray, expected);
    QFETCH(int, power);

    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    ComponentHost host(&link.ev3);
    Ev3Motor *motor = host.create<Ev3Motor>();
    QVERIFY(motor);
    QSignalSpy powerChanged(motor, &Ev3Motor::powerChanged);
    for (float value : inValues)
        QVERIFY(host.writeFloat(motor, QStringLiteral("inValue"), value));
    QCOMPARE(link.takeReceived().toHex(' '), expected.toHex(' '));
    QCOMPARE(motor->power(), power);
    QCOMPARE(motor->property("power").toInt(), power);
    // One notice per accepted power, as many as there were power commands.
    QCOMPARE(powerChanged.count(), expected.count(hex("A781")));
}

// The mask is the sum of A = 1, B = 2, C = 4 and D = 8: B and D give 2 + 8 = 0x0A. The "none" row
// expects silence rather than frames with mask 0.
void tst_Motor::portMasks_data()
{
    QTest::addColumn<bool>("a");
    QTest::addColumn<bool>("b");
    QTest::addColumn<bool>("c");
    QTest::addColumn<bool>("d");
    QTest::addColumn<int>("mask");

    QTest::newRow("A") << true << false << false << false << 0x01;
    QTest::newRow("B") << false << true << false << false << 0x02;
    QTest::newRow("C") << false << false << true << false << 0x04;
    QTest::newRow("D") << false << false << false << true << 0x08;
    QTest::newRow("A and B") << true << true << false << false << 0x03;
    QTest::newRow("B and D") << false << true << false << true << 0x0A;
    QTest::newRow("all") << true << true << true << true << 0x0F;
    QTest::newRow("none") << false << false << false << false << 0x00;
}

void tst_Motor::portMasks()
{
    QFETCH(bool, a);
    QFETCH(bool, b);
    QFETCH(bool, c);
    QFETCH(bool, d);
    QFETCH(int, mask);

    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    ComponentHost host(&link.ev3);
    Ev3Motor *motor = host.create<Ev3Motor>();
    QVERIFY(motor);
    // portA has to be written too, since a new motor has it on: without this line the "B" row
    // would give 0x03 rather than 0x02.
    QVERIFY(host.writeBool(motor, QStringLiteral("portA"), a));
    QVERIFY(host.writeBool(motor, QStringLiteral("portB"), b));
    QVERIFY(host.writeBool(motor, QStringLiteral("portC"), c));
    QVERIFY(host.writeBool(motor, QStringLiteral("portD"), d));
    // Port changes alone send nothing.
    QCOMPARE(link.takeReceived(), QByteArray());
    QCOMPARE(int(motor->portMask()), mask);

    QSignalSpy powerChanged(motor, &Ev3Motor::powerChanged);
    QVERIFY(host.writeFloat(motor, QStringLiteral("inValue"), 40));
    QVERIFY(host.writeFloat(motor, QStringLiteral("inValue"), 0));
    // With no port the power is not accepted at all: the motor sends nothing, gives no notice and
    // stays at 0, even though 40 was written.
    if (mask == 0) {
        QCOMPARE(link.takeReceived(), QByteArray());
        QCOMPARE(powerChanged.count(), 0);
        QCOMPARE(motor->property("power").toInt(), 0);
    } else {
        QCOMPARE(link.takeReceived().toHex(' '),
                 (powerFrame(mask, 40) + startFrame(mask) + powerFrame(mask, 0) + stopFrame(mask))
                     .toHex(' '));
        QCOMPARE(powerChanged.count(), 2);
    }
}

// Walks one motor through port changes between powers. The ports that count are those set when a
// power is sent: A alone is mask 1, A and B are 3, B alone is 2. Start frames depend on the power
// alone, so a port added to a running motor gets a power but no start.
void tst_Motor::portChangesWhileRunning()
{
    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    Ev3Motor motor;
    motor.ev3 = &link.ev3;
    motor.onCreate(); // attaches the link it finds

    setInValue(motor, 50);
    QCOMPARE(link.takeReceived(), powerFrame(1, 50) + startFrame(1));

    // Adding port B is only remembered; the next power reaches A and B, with no start.
    setFlag(motor, motor.portB, true);
    QCOMPARE(link.takeReceived(), QByteArray());
    setInValue(motor, 60);
    QCOMPARE(link.takeReceived(), powerFrame(3, 60));

    // Dropping port A leaves it as it was; the stop goes to B alone.
    setFlag(motor, motor.portA, false);
    QCOMPARE(link.takeReceived(), QByteArray());
    setInValue(motor, 0);
    QCOMPARE(link.takeReceived(), powerFrame(2, 0) + stopFrame(2));

    // With no port left, nothing goes out and the power stays.
    setInValue(motor, 30);
    QCOMPARE(link.takeReceived(), powerFrame(2, 30) + startFrame(2));
    setFlag(motor, motor.portB, false);
    QSignalSpy powerChanged(&motor, &Ev3Motor::powerChanged);
    setInValue(motor, 0);
    setInValue(motor, 70);
    QCOMPARE(link.takeReceived(), QByteArray());
    QCOMPARE(motor.power(), 30);
    QCOMPARE(powerChanged.count(), 0);
}

void tst_Motor::polarityAndOpcode_data()
{
    QTest::addColumn<bool>("revers");
    QTest::addColumn<bool>("speed");

    QTest::newRow("power, polarity -1") << false << false;
    QTest::newRow("power, polarity +1") << true << false;
    QTest::newRow("speed, polarity -1") << false << true;
    QTest::newRow("speed, polarity +1") << true << true;
}

void tst_Motor::polarityAndOpcode()
{
    QFETCH(bool, revers);
    QFETCH(bool, speed);

    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    ComponentHost host(&link.ev3);
    Ev3Motor *motor = host.create<Ev3Motor>();
    QVERIFY(motor);
    QVERIFY(host.writeFloat(motor, QStringLiteral("inValue"), 25));
    QCOMPARE(link.takeReceived(), powerFrame(1, 25) + startFrame(1));

    // The settings alone send nothing; the next power command carries them.
    QVERIFY(host.writeBool(motor, QStringLiteral("revers"), revers));
    QVERIFY(host.writeBool(motor, QStringLiteral("enable_speed_control"), speed));
    QCOMPARE(link.takeReceived(), QByteArray());
    // The power has to differ from the 25 in force, because the same power again sends nothing and
    // the new settings would stay unseen.
    QVERIFY(host.writeFloat(motor, QStringLiteral("inValue"), -25));
    const QByteArray sent = link.takeReceived();
    QCOMPARE(sent.toHex(' '), powerFrame(1, -25, revers, speed).toHex(' '));
    // The frame is 7 header bytes, 7 of polarity and 7 of power, so index 13 is the polarity value
    // and index 14 the opcode of the power command.
    QCOMPARE(quint8(sent.at(13)), quint8(revers ? 0x01 : 0xFF));
    QCOMPARE(quint8(sent.at(14)), quint8(speed ? 0xA5 : 0xA4));
}

// The sign decides, with 0 counted as negative: 7 sends the same 01 as 1, and int min the same FF
// as -1.
void tst_Motor::setPolarity_data()
{
    QTest::addColumn<int>("polarity");
    QTest::addColumn<bool>("positive");

    QTest::newRow("1") << 1 << true;
    QTest::newRow("7") << 7 << true;
    QTest::newRow("0") << 0 << false;
    QTest::newRow("-1") << -1 << false;
    QTest::newRow("int min") << std::numeric_limits<int>::min() << false;
}

// Unlike the revers setting, setPolarity() sends at once, and it sends the polarity alone. Port A
// is on from the start and port C is added, so the mask is 1 + 4 = 0x05. The motor stays at rest.
void tst_Motor::setPolarity()
{
    QFETCH(int, polarity);
    QFETCH(bool, positive);

    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    Ev3Motor motor;
    motor.ev3 = &link.ev3;
    motor.onCreate(); // attaches the link it finds
    setFlag(motor, motor.portC, true);
    motor.setPolarity(polarity);
    QCOMPARE(link.takeReceived(), frame(polarityPayload(0x05, positive)));
    QCOMPARE(motor.power(), 0);
}

// The property has the same effect on the brick as a written input value: 30 from rest gives a
// power and a start frame. It does not write back, so inValue still reads 0.
void tst_Motor::powerProperty()
{
    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    ComponentHost host(&link.ev3);
    Ev3Motor *motor = host.create<Ev3Motor>();
    QVERIFY(motor);

    const QMetaProperty property
        = Ev3Motor::staticMetaObject.property(Ev3Motor::staticMetaObject.indexOfProperty("power"));
    QVERIFY(property.isValid());
    QCOMPARE(property.type(), QVariant::Int);
    QVERIFY(property.isWritable());
    QCOMPARE(property.notifySignal().name(), QByteArray("powerChanged"));

    QSignalSpy powerChanged(motor, &Ev3Motor::powerChanged);
    QVERIFY(motor->setProperty("power", 30));
    QCOMPARE(link.takeReceived(), powerFrame(1, 30) + startFrame(1));
    QCOMPARE(motor->property("power").toInt(), 30);
    QCOMPARE(powerChanged.count(), 1);
    QCOMPARE(motor->inValue.value(), 0.0f);
}

// The expected column holds only what the destruction itself sends, since the test empties the
// brick's record first. A motor is stopped on its way out only if it is running and still has a
// port.
void tst_Motor::destructor_data()
{
    QTest::addColumn<QVector<float>>("inValues");
    QTest::addColumn<bool>("dropPorts");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("running") << QVector<float>{45} << false << powerFrame(1, 0) + stopFrame(1);
    QTest::newRow("at rest") << QVector<float>{} << false << QByteArray();
    QTest::newRow("stopped again") << QVector<float>{45, 0} << false << QByteArray();
    QTest::newRow("running without ports") << QVector<float>{45} << true << QByteArray();
}

void tst_Motor::destructor()
{
    QFETCH(QVector<float>, inValues);
    QFETCH(bool, dropPorts);
    QFETCH(QByteArray, expected);

    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    ComponentHost host(&link.ev3);
    // A guarded pointer, because it is read again after destroy(): it turns null when the motor is
    // deleted.
    QPointer<Ev3Motor> motor = host.create<Ev3Motor>();
    QVERIFY(motor);
    for (float value : inValues)
        QVERIFY(host.writeFloat(motor, QStringLiteral("inValue"), value));
    if (dropPorts)
        QVERIFY(host.writeBool(motor, QStringLiteral("portA"), false));
    link.takeReceived();

    QSignalSpy powerChanged(motor, &Ev3Motor::powerChanged);
    QVERIFY(host.destroy(motor));
    QVERIFY(motor.isNull());
    QCOMPARE(link.takeReceived().toHex(' '), expected.toHex(' '));
    QCOMPARE(powerChanged.count(), expected.isEmpty() ? 0 : 1);
}

// The expected column is what goes out after the second connect(). It repeats the state at that
// moment, not the history: 55 before and -80 during gives only -80, with a start frame although
// the motor was already running.
void tst_Motor::resendAfterReconnection_data()
{
    QTest::addColumn<QVector<float>>("before"); // reaches the brick
    QTest::addColumn<QVector<float>>("during"); // falls due while the link is down
    QTest::addColumn<bool>("dropPorts");
    QTest::addColumn<QByteArray>("expected");

    using V = QVector<float>;
    QTest::newRow("running") << V{55} << V{} << false << powerFrame(1, 55) + startFrame(1);
    QTest::newRow("power changed while down")
        << V{55} << V{-80} << false << powerFrame(1, -80) + startFrame(1);
    // The stop fell due while the link was down: it goes out now.
    QTest::newRow("stopped while down")
        << V{55} << V{0} << false << powerFrame(1, 0) + stopFrame(1);
    // A motor that has driven repeats its rest too: the brick may have been
    // restarted, or driven by someone else, meanwhile.
    QTest::newRow("stopped before the drop")
        << V{55, 0} << V{} << false << powerFrame(1, 0) + stopFrame(1);
    QTest::newRow("started while down")
        << V{} << V{35} << false << powerFrame(1, 35) + startFrame(1);
    // A new motor has driven nothing and leaves the ports alone.
    QTest::newRow("never driven") << V{} << V{} << false << QByteArray();
    QTest::newRow("running without ports") << V{55} << V{} << true << QByteArray();
}

// Works in three phases: the traffic of before is thrown away, during is written while the link is
// down, then the link comes back and the motor sends its state unasked. isLive() is checked on
// both sides of the reconnection to show that the motor itself has followed the link.
void tst_Motor::resendAfterReconnection()
{
    QFETCH(QVector<float>, before);
    QFETCH(QVector<float>, during);
    QFETCH(bool, dropPorts);
    QFETCH(QByteArray, expected);

    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    ComponentHost host(&link.ev3);
    Ev3Motor *motor = host.create<Ev3Motor>();
    QVERIFY(motor);
    for (float value : before)
        QVERIFY(host.writeFloat(motor, QStringLiteral("inValue"), value));
    link.takeReceived();
    QVERIFY(link.drop());
    QVERIFY(!motor->isLive());
    for (float value : during)
        QVERIFY(host.writeFloat(motor, QStringLiteral("inValue"), value));
    if (dropPorts)
        QVERIFY(host.writeBool(motor, QStringLiteral("portA"), false));

    QVERIFY2(link.connect(), link.failure().constData());
    QVERIFY(motor->isLive());
    QCOMPARE(link.takeReceived().toHex(' '), expected.toHex(' '));
    // Once is enough: the same connection hears nothing more.
    QCOMPARE(link.takeReceived(), QByteArray());
}

// Two paths could send the same power here: the write in the handler and the motor's own repeat on
// connection. The exact comparison lets only one pair of frames pass.
void tst_Motor::powerWrittenAsTheLinkConnectsGoesOutOnce()
{
    BrickConnection link;
    // A host that reacts to the link's own notification, before the motor hears of it.
    ComponentHost host(&link.ev3);
    Ev3Motor *motor = nullptr;
    bool written = false;
    // Has to be connected before create(): Qt calls the slots of a signal in the order of their
    // connection, so this one comes ahead of any the motor adds when it gets the link.
    QObject::connect(&link.ev3, &Ev3::connectionStateChanged, [&] {
        if (motor && link.ev3.connectionState() == Ev3::Connected)
            written = host.writeFloat(motor, QStringLiteral("inValue"), 40);
    });
    motor = host.create<Ev3Motor>();
    QVERIFY(motor);
    QVERIFY2(link.connect(), link.failure().constData());
    QVERIFY(written);
    QCOMPARE(link.takeReceived().toHex(' '), (powerFrame(1, 40) + startFrame(1)).toHex(' '));
}

void tst_Motor::noLinkNoCrash()
{
    // A motor that never got a link (like a catalogue prototype) keeps its
    // power bookkeeping and sends nowhere, also when it is destroyed running.
    auto motor = std::make_unique<Ev3Motor>();
    motor->onCreate();
    QSignalSpy powerChanged(motor.get(), &Ev3Motor::powerChanged);
    setInValue(*motor, 20);
    QCOMPARE(motor->power(), 20);
    QCOMPARE(powerChanged.count(), 1);
    motor.reset();
}

// Runs with a QCoreApplication, so the event loop works without a display. The definitions that
// follow belong to slots declared in the class, so Qt Test finds them through the meta object like
// the others.
QTEST_GUILESS_MAIN(tst_Motor)
#include "tst_motor.moc"

void tst_Motor::brake_data()
{
    QTest::addColumn<QVector<float>>("inValues");
    QTest::addColumn<bool>("dropPorts");
    QTest::addColumn<QByteArray>("expected");
    // What brake() has to return: in these rows the mask of the ports it stopped, 0x01 for port A,
    // or 0 when it sent nothing.
    QTest::addColumn<quint8>("braked");

    QTest::newRow("running") << QVector<float>{50} << false << powerFrame(1, 0) + stopFrame(1)
                             << quint8(0x01);
    QTest::newRow("running backward")
        << QVector<float>{-70} << false << powerFrame(1, 0) + stopFrame(1) << quint8(0x01);
    QTest::newRow("at rest") << QVector<float>{} << false << QByteArray() << quint8(0);
    QTest::newRow("stopped again") << QVector<float>{50, 0} << false << QByteArray() << quint8(0);
    // Nobody to send to: its old port is the caller's to stop.
    QTest::newRow("running without ports")
        << QVector<float>{50} << true << QByteArray() << quint8(0);
}

// A brake brings the motor to rest as a 0 does, and leaves 0 as what is
// asked of it: the old power, asked for again, starts it again.
void tst_Motor::brake()
{
    QFETCH(QVector<float>, inValues);
    QFETCH(bool, dropPorts);
    QFETCH(QByteArray, expected);
    QFETCH(quint8, braked);

    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    ComponentHost host(&link.ev3);
    Ev3Motor *motor = host.create<Ev3Motor>();
    QVERIFY(motor);
    for (float value : inValues)
        QVERIFY(host.writeFloat(motor, QStringLiteral("inValue"), value));
    if (dropPorts)
        QVERIFY(host.writeBool(motor, QStringLiteral("portA"), false));
    link.takeReceived();

    const int eventsBefore = motor->inValue.eventCount();
    QCOMPARE(motor->brake(), braked);
    QCOMPARE(link.takeReceived().toHex(' '), expected.toHex(' '));
    // Holds for the row without ports as well: brake() drops the power to 0 there, while a written
    // 0 would not be accepted and would leave it at 50.
    QCOMPARE(motor->power(), 0);
    QCOMPARE(motor->inValue.value(), 0.0f);
    // inValue goes from 50 or -70 to 0 with one event; where it was 0 already, brake() must not
    // report a change.
    const bool wasAsked = !inValues.isEmpty() && inValues.last() != 0.0f;
    QCOMPARE(motor->inValue.eventCount(), eventsBefore + (wasAsked ? 1 : 0));
    // Nothing more to do a second time.
    QCOMPARE(motor->brake(), quint8(0));
    QCOMPARE(link.takeReceived(), QByteArray());

    if (dropPorts)
        QVERIFY(host.writeBool(motor, QStringLiteral("portA"), true));
    // The start frame after this write shows that the motor counts itself at rest after a brake:
    // had it kept 50, the same value would send nothing.
    QVERIFY(host.writeFloat(motor, QStringLiteral("inValue"), 50));
    QCOMPARE(link.takeReceived().toHex(' '), (powerFrame(1, 50) + startFrame(1)).toHex(' '));
}

// Braked while the brick is away, the motor tells the brick once it is back
// that it is at rest, and never starts it.
void tst_Motor::brakeWhileTheLinkIsDown()
{
    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    ComponentHost host(&link.ev3);
    Ev3Motor *motor = host.create<Ev3Motor>();
    QVERIFY(motor);
    QVERIFY(host.writeFloat(motor, QStringLiteral("inValue"), 50));
    link.takeReceived();
    QVERIFY(link.drop());
    // Nothing can reach the brick now. The motor has driven at 50 before, so on reconnection it
    // repeats its present state, power 0 and a stop, rather than the 50 the brick last heard.
    motor->brake();
    QCOMPARE(motor->power(), 0);
    QVERIFY2(link.connect(), link.failure().constData());
    QCOMPARE(link.takeReceived().toHex(' '), (powerFrame(1, 0) + stopFrame(1)).toHex(' '));
}
