/*
 * Runs an Ev3LegoModule inside the test process against a simulated brick in a process of its own,
 * and checks both ends of the link. Values go in through Host, which writes objects of components
 * by id, and come out as command events logged by the simulator; sensor readings travel the other
 * way, from a simulator control line to an object read through Host. A test starts its own
 * simulator and its own Host, so no state is carried from one to the next. Simulator settings that
 * must affect the first connection or reading are made before the Host exists.
 */
#include "simprocess.h"
#include "testbytes.h"

#include "ev3.h"
#include "ev3legomodule.h"
#include "zuvaluebytes.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QPointer>
#include <QSignalSpy>
#include <QtEndian>
#include <QtTest>

namespace {

// The qint32 parameter fixes the type handed to zuValueBytes, whatever integer type the caller
// has.
QByteArray intBytes(qint32 value)
{
    return zuValueBytes(value);
}

QByteArray boolByte(bool value)
{
    return zuValueBytes(value);
}

// Bytes that do not convert give NaN, so a damaged value cannot pass for one of the readings a
// test expects.
float toFloat(const QByteArray &bytes)
{
    return zuValueFromBytes<float>(bytes).value_or(qQNaN());
}

// (counter, value) of every reply frame in a hex dump of bytes the brick wrote,
// but for the answers to the link's own battery read (counter 0), which never
// reach a component.
QList<QPair<int, float>> repliesIn(const QByteArray &stream)
{
    // A frame is a 16-bit little-endian length, which does not count itself, then the counter (2
    // bytes), one more byte and the values, 4 bytes each. Hence values start at offset 5 from the
    // frame and the shortest frame with a value has length 7. An incomplete frame at the end of
    // the stream is left out.
    QList<QPair<int, float>> replies;
    int at = 0;
    while (stream.size() - at >= 2) {
        const int length = qFromLittleEndian<quint16>(stream.constData() + at);
        if (stream.size() - at - 2 < length)
            break;
        // Counter 0 is the link's own; a reply to a batch of reads carries the
        // first read's counter and one value for each read (counter -1 here).
        const int counter = qFromLittleEndian<quint16>(stream.constData() + at + 2);
        if (length >= 7 && counter != 0) {
            // The condition asks that the value fits whole in the frame. With length 11, value 0
            // needs 7 and value 1 needs 11, so both are taken; value 2 would need 15 and ends the
            // loop. The next frame then starts 13 bytes on.
            for (int value = 0; 3 + 4 * (value + 1) <= length; ++value)
                replies.append(
                    {value == 0 ? counter : -1, toFloat(stream.mid(at + 5 + 4 * value, 4))});
        }
        at += 2 + length;
    }
    return replies;
}

// Starts the simulator beaconing to loopback every beaconInterval ms.
bool startSim(SimProcess &sim, const QStringList &arguments = {}, int beaconInterval = 200)
{
    return sim.start(QStringList{QStringLiteral("--beacon-to"), QStringLiteral("127.0.0.1"),
                                 QStringLiteral("--beacon-interval"),
                                 QString::number(beaconInterval)}
                     + arguments);
}

// Builds a predicate for SimProcess::waitFor that accepts a "command" event with the given op.
// Tests that need more, such as the counter, call it inside a lambda of their own.
SimProcess::Predicate command(const QString &op)
{
    return SimProcess::matches(QStringLiteral("command"), {{QStringLiteral("op"), op}});
}

} // namespace

// The host's side: the module driven through the framework's in-process API.
class Host
{
public:
    // The link is fetched from the module, so module must stay declared before link: members are
    // initialised in the order of declaration, not in the order of this list.
    Host()
        : module(new Ev3LegoModule)
        , link(module->link())
    { }
    ~Host()
    {
        // Components go first (a motor stops its ports through the link), then
        // the module's link, so that the next test finds the ports free.
        delete module;
        // Runs pending deleteLater() calls now; they would otherwise wait for an event loop, and
        // the next test could start before those objects had gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Finds the class by the name of its prototype and returns the new component's id, or 0 for an
    // unknown name or a failed creation. As write() with id 0 addresses the module itself, a test
    // should check the id before it relies on it.
    quint16 create(const QString &componentName)
    {
        for (quint32 classId : qAsConst(module->prototypeIds)) {
            if (module->prototypes.value(classId)->name() == componentName) {
                ComponentBase *component = module->createComponent(classId);
                return component ? component->componentId : 0;
            }
        }
        return 0;
    }
    bool write(quint16 id, const char *object, const QByteArray &bytes)
    {
        return module->writeObject(id, QLatin1String(object), bytes);
    }
    // The result of readObject is not looked at, so a read that fills in nothing yields empty
    // bytes. Callers repeat the read with QTRY_COMPARE until the expected bytes appear.
    QByteArray read(quint16 id, const char *object)
    {
        QByteArray bytes;
        module->readObject(id, QLatin1String(object), bytes);
        return bytes;
    }
    // qWaitFor keeps processing events while it waits, which the link needs because it runs in
    // this same thread. It returns at once when the link is already connected, so after a loss the
    // test must first see the link leave Connected.
    bool waitConnected(int timeout = 5000)
    {
        return QTest::qWaitFor([this] { return link->connectionState() == Ev3::Connected; },
                               timeout);
    }

    Ev3LegoModule *module;
    // Belongs to the module and goes with it; Host does not delete it.
    Ev3 *link;
};

// Qt Test runs the private slots as tests in the order of declaration. A slot ending in _data
// fills the table for the slot of the same name, which then runs once for each row.
class tst_EndToEnd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void motorDrivesTheSelectedPorts_data();
    void motorDrivesTheSelectedPorts();
    void motorStopsWithBrakeAtRest();
    void sensorReadingsReachTheirObjects_data();
    void sensorReadingsReachTheirObjects();
    void sensorPollsAtItsPeriod();
    void twoSensorsOnDifferentPorts();
    void splitAndCoalescedRepliesLoseNothing_data();
    void splitAndCoalescedRepliesLoseNothing();
    void soundPlaysWhatTheHostSet();
    void droppedBrickIsFoundAgain();
    void failedUnlockIsRetried_data();
    void failedUnlockIsRetried();
    void refusedConnectionIsRetried();
    void restartedBrickWithAnotherSerial();
};

// In the mask port A is bit 0 and D is bit 3, so B and C give 0x02 | 0x04 = 0x06. The power column
// holds what must reach the brick: the value limited to -100..100 and cut towards zero, so that
// -30.7 becomes -30 and not -31.
void tst_EndToEnd::motorDrivesTheSelectedPorts_data()
{
    QTest::addColumn<QString>("ports");
    QTest::addColumn<bool>("speed");
    QTest::addColumn<bool>("revers");
    QTest::addColumn<float>("inValue");
    QTest::addColumn<int>("mask");
    QTest::addColumn<int>("power");

    QTest::newRow("A, power 50") << "A" << false << false << 50.0f << 0x01 << 50;
    QTest::newRow("B and C, speed -30.7, revers") << "BC" << true << true << -30.7f << 0x06 << -30;
    QTest::newRow("all four, clamped to 100") << "ABCD" << false << true << 250.0f << 0x0F << 100;
    QTest::newRow("D, clamped to -100") << "D" << true << false << -1000.0f << 0x08 << -100;
}

void tst_EndToEnd::motorDrivesTheSelectedPorts()
{
    QFETCH(QString, ports);
    QFETCH(bool, speed);
    QFETCH(bool, revers);
    QFETCH(float, inValue);
    QFETCH(int, mask);
    QFETCH(int, power);

    // Declared before the host and so destroyed after it: when the Host destructor stops the motor
    // through the link, the brick is still there.
    SimProcess sim;
    QVERIFY(startSim(sim, {QStringLiteral("--strict")}));
    Host host;
    const quint16 motor = host.create(QStringLiteral("Ev3MotorControl"));
    QVERIFY(motor);
    // Each port is written, the unselected ones as false, because a new motor already has port A
    // selected. Without that the row for B and C would give mask 0x07.
    for (char port : QByteArray("ABCD")) {
        const QByteArray object = QByteArray("port") + port;
        QVERIFY(host.write(motor, object.constData(), boolByte(ports.contains(QLatin1Char(port)))));
    }
    QVERIFY(host.write(motor, "enable_speed_control", boolByte(speed)));
    QVERIFY(host.write(motor, "revers", boolByte(revers)));
    QVERIFY(host.waitConnected());

    // Written last, when the ports, the control mode and the direction are set and the link is up,
    // so the first commands to the motor already carry the whole configuration.
    QVERIFY(host.write(motor, "inValue", floatBytes(inValue)));
    const QJsonObject polarity = sim.waitFor(command(QStringLiteral("OUTPUT_POLARITY")));
    QCOMPARE(polarity.value(QLatin1String("mask")).toInt(), mask);
    // The direction travels in the polarity alone and the value keeps its own sign: the second row
    // expects polarity 1 together with speed -30.
    QCOMPARE(polarity.value(QLatin1String("polarity")).toInt(), revers ? 1 : -1);
    const QJsonObject drive = sim.waitFor(
        command(speed ? QStringLiteral("OUTPUT_SPEED") : QStringLiteral("OUTPUT_POWER")));
    QCOMPARE(drive.value(QLatin1String("mask")).toInt(), mask);
    QCOMPARE(drive.value(QLatin1String(speed ? "speed" : "power")).toInt(), power);
    QVERIFY(!sim.waitFor(command(QStringLiteral("OUTPUT_START"))).isEmpty());

    // The brick's own view of its ports agrees with what the host wrote.
    const QJsonArray outputs = sim.state().value(QLatin1String("outputs")).toArray();
    QCOMPARE(outputs.size(), 4);
    for (int i = 0; i < 4; ++i) {
        const QJsonObject port = outputs.at(i).toObject();
        const bool selected = mask & (1 << i);
        QCOMPARE(port.value(QLatin1String("running")).toBool(), selected);
        // For a port outside the mask only "running" is laid down; its other fields are not
        // checked.
        if (!selected)
            continue;
        QCOMPARE(port.value(QLatin1String("regulation")).toString(),
                 QLatin1String(speed ? "speed" : "power"));
        QCOMPARE(port.value(QLatin1String("value")).toInt(), power);
        QCOMPARE(port.value(QLatin1String("polarity")).toInt(), revers ? 1 : -1);
    }
}

// An inValue of 0.9 is cut to 0, and zero must reach the brick as a stop with the brake on, not as
// a power of 0. No port is written here, so mask 1 also checks that a new motor drives port A.
void tst_EndToEnd::motorStopsWithBrakeAtRest()
{
    SimProcess sim;
    QVERIFY(startSim(sim, {QStringLiteral("--strict")}));
    Host host;
    const quint16 motor = host.create(QStringLiteral("Ev3MotorControl"));
    QVERIFY(host.waitConnected());
    QVERIFY(host.write(motor, "inValue", floatBytes(40)));
    QVERIFY(!sim.waitFor(command(QStringLiteral("OUTPUT_START"))).isEmpty());
    QVERIFY(host.write(motor, "inValue", floatBytes(0.9f)));
    const QJsonObject stop = sim.waitFor(command(QStringLiteral("OUTPUT_STOP")));
    QCOMPARE(stop.value(QLatin1String("mask")).toInt(), 1);
    QCOMPARE(stop.value(QLatin1String("brake")).toInt(), 1);
    const QJsonObject portA
        = sim.state().value(QLatin1String("outputs")).toArray().at(0).toObject();
    QCOMPARE(portA.value(QLatin1String("running")).toBool(), false);
    QCOMPARE(portA.value(QLatin1String("brake")).toBool(), true);
}

// In a simulator line the first number is the port, the second the reading and the last the mode,
// so port and mode must agree with the columns of the same row. Ports count from 1 here, as the
// host writes them.
void tst_EndToEnd::sensorReadingsReachTheirObjects_data()
{
    QTest::addColumn<QString>("component");
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("simLine");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("object");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("distance") << "Ev3DistanceSensor" << 2
                              << QByteArray("sensor 2 37.25 ultrasonic 0") << 0 << "distance"
                              << floatBytes(37.25f);
    QTest::newRow("colour red") << "Ev3ColorSensor" << 3 << QByteArray("sensor 3 5 color 2") << 2
                                << "colorRed" << boolByte(true);
    QTest::newRow("button pressed") << "Ev3ButtonSensor" << 1 << QByteArray("sensor 1 1 touch 0")
                                    << 0 << "onPressButton" << boolByte(true);
    QTest::newRow("press counter")
        << "Ev3ClickCounterSensor" << 4 << QByteArray("sensor 4 7 touch 1") << 1 << "countClick"
        << floatBytes(7.0f);
    QTest::newRow("remote button 2") << "Ev3RemoteSensor" << 1 << QByteArray("sensor 1 292 ir 3")
                                     << 3 << "button2" << boolByte(true);
}

void tst_EndToEnd::sensorReadingsReachTheirObjects()
{
    QFETCH(QString, component);
    QFETCH(int, port);
    QFETCH(QByteArray, simLine);
    QFETCH(int, mode);
    QFETCH(QString, object);
    QFETCH(QByteArray, expected);

    SimProcess sim;
    QVERIFY(startSim(sim, {QStringLiteral("--strict")}));
    // Set before the host exists, so that the first reading the sensor gets is already the
    // expected one.
    sim.control(QString::fromLatin1(simLine));
    Host host;
    const quint16 sensor = host.create(component);
    QVERIFY(sensor);
    QVERIFY(host.write(sensor, "port", intBytes(port)));
    QVERIFY(host.write(sensor, "timeout", intBytes(50)));
    // Connected before the first wait below, so that an event raised by the very first reading is
    // recorded too.
    QSignalSpy events(host.module->component(sensor), &ComponentBase::objectEvent);

    const QJsonObject request = sim.waitFor([&](const QJsonObject &e) {
        // A sensor's read carries its component id as the counter, which tells it from the link's
        // own reads with counter 0.
        return command(QStringLiteral("INPUT_DEVICE"))(e)
            && e.value(QLatin1String("counter")).toInt() == sensor;
    });
    QCOMPARE(request.value(QLatin1String("sub")).toString(), QStringLiteral("READY_SI"));
    // The host counts ports from 1 and the brick from 0: port 2 in the distance row goes out as 1.
    QCOMPARE(request.value(QLatin1String("port")).toInt(), port - 1);
    QCOMPARE(request.value(QLatin1String("mode")).toInt(), mode);

    // Retried, because the request seen above only shows that the brick was asked; the reply may
    // still be on its way.
    QTRY_COMPARE(host.read(sensor, object.toLatin1().constData()), expected);
    bool raised = false;
    for (const QList<QVariant> &args : qAsConst(events))
        raised = raised || args.at(0).toString() == object;
    QVERIFY2(raised, "the reading raised no event");
}

// Collects the brick's time stamps of six successive reads by one sensor with a period of 150 ms
// and checks the five gaps between them.
void tst_EndToEnd::sensorPollsAtItsPeriod()
{
    SimProcess sim;
    QVERIFY(startSim(sim, {QStringLiteral("--strict")}));
    Host host;
    const quint16 sensor = host.create(QStringLiteral("Ev3DistanceSensor"));
    QVERIFY(host.write(sensor, "timeout", intBytes(150)));
    QList<int> times;
    while (times.size() < 6) {
        // The sensor's reads, not the link's own look at the ports.
        const QJsonObject request = sim.waitFor([&](const QJsonObject &e) {
            return command(QStringLiteral("INPUT_DEVICE"))(e)
                && e.value(QLatin1String("counter")).toInt() == sensor;
        });
        // Ends the test when no read came in time; an empty event would otherwise add a time of 0
        // and spoil the gaps.
        QVERIFY(!request.isEmpty());
        times.append(request.value(QLatin1String("t")).toInt());
    }
    // Times are the brick's, so each gap carries some delivery jitter; the
    // average must be the period, and no gap far shorter.
    for (int i = 1; i < times.size(); ++i)
        QVERIFY2(times.at(i) - times.at(i - 1) >= 100,
                 qPrintable(QString::number(times.at(i) - times.at(i - 1))));
    // The times in between cancel out, so a late read lengthens one gap and shortens the next
    // without moving the average. Reads at 0, 150, 310, 450, 600 and 750 ms have gaps of 160 and
    // 140 but still average 750 / 5 = 150.
    const double average = double(times.last() - times.first()) / (times.size() - 1);
    QVERIFY2(average >= 140 && average < 400, qPrintable(QString::number(average)));
}

// The distance sensor stays on port 1, where a new sensor starts, and the colour sensor moves to
// port 3. Both values are then changed, so that a reading which arrived once but is never renewed,
// or which goes to the wrong sensor, fails the test.
void tst_EndToEnd::twoSensorsOnDifferentPorts()
{
    SimProcess sim;
    QVERIFY(startSim(sim, {QStringLiteral("--strict")}));
    sim.control(QStringLiteral("sensor 1 12.5 ultrasonic 0"));
    sim.control(QStringLiteral("sensor 3 2 color 2"));
    Host host;
    const quint16 distance = host.create(QStringLiteral("Ev3DistanceSensor"));
    const quint16 colour = host.create(QStringLiteral("Ev3ColorSensor"));
    QVERIFY(host.write(colour, "port", intBytes(3)));
    QVERIFY(host.write(distance, "timeout", intBytes(20)));
    QVERIFY(host.write(colour, "timeout", intBytes(20)));

    QTRY_COMPARE(host.read(distance, "distance"), floatBytes(12.5f));
    QTRY_COMPARE(host.read(colour, "colorBlue"), boolByte(true));
    sim.control(QStringLiteral("sensor 1 80 ultrasonic 0"));
    sim.control(QStringLiteral("sensor 3 6 color 2"));
    QTRY_COMPARE(host.read(distance, "distance"), floatBytes(80.0f));
    QTRY_COMPARE(host.read(colour, "colorWhite"), boolByte(true));
    // Read once without a retry: by the time the new colour shows, the old one must be cleared.
    QCOMPARE(host.read(colour, "colorBlue"), boolByte(false));
}

void tst_EndToEnd::splitAndCoalescedRepliesLoseNothing_data()
{
    QTest::addColumn<QByteArray>("control");
    QTest::newRow("split into single bytes") << QByteArray("split 1 1");
    QTest::newRow("split into 4-byte pieces") << QByteArray("split 4 2");
    // The link has one read command in flight, so the brick never holds two
    // replies to coalesce; two replies in one read are the link tests' case.
    QTest::newRow("delayed") << QByteArray("delay 30");
}

void tst_EndToEnd::splitAndCoalescedRepliesLoseNothing()
{
    QFETCH(QByteArray, control);
    SimProcess sim;
    QVERIFY(startSim(sim, {QStringLiteral("--strict")}));
    sim.control(QStringLiteral("sensor 1 11 ultrasonic 0"));
    sim.control(QStringLiteral("sensor 2 22 ultrasonic 0"));
    // Takes effect before the link connects, so the replies counted below have gone through the
    // split or the delay.
    sim.control(QString::fromLatin1(control));
    Host host;
    QSignalSpy readings(host.link, &Ev3::readyRead);
    const quint16 first = host.create(QStringLiteral("Ev3DistanceSensor"));
    const quint16 second = host.create(QStringLiteral("Ev3DistanceSensor"));
    QVERIFY(host.write(second, "port", intBytes(2)));
    QVERIFY(host.write(first, "timeout", intBytes(10)));
    QVERIFY(host.write(second, "timeout", intBytes(10)));
    // Twenty readings give the link many frames to put together; the limit is 10 s because
    // splitting and delaying slow each reply down.
    QTRY_VERIFY_WITH_TIMEOUT(readings.count() >= 20, 10000);

    // Stop polling, let the brick write out everything it holds, then compare
    // what it wrote with what the link reported, reply for reply.
    host.module->destroyComponent(first);
    host.module->destroyComponent(second);
    sim.control(QStringLiteral("coalesce 0"));
    sim.control(QStringLiteral("split 0"));
    sim.control(QStringLiteral("delay 0"));
    QVERIFY(!sim.state().isEmpty());

    // Joins the bytes of all write events before parsing. With "split 1 1" a frame is spread over
    // many events, and repliesIn would find no whole frame in one of them alone.
    auto written = [&] {
        QByteArray stream;
        for (const QJsonObject &e : sim.events()) {
            if (e.value(QLatin1String("event")).toString() == QLatin1String("write"))
                stream += QByteArray::fromHex(e.value(QLatin1String("hex")).toString().toLatin1());
        }
        return repliesIn(stream);
    };
    // Both sides are evaluated again on each try, so replies still under way can arrive; the list
    // is copied only once the counts agree.
    QTRY_COMPARE(readings.count(), written().size());
    const QList<QPair<int, float>> replies = written();
    for (int i = 0; i < replies.size(); ++i) {
        const ushort id = readings.at(i).at(0).value<ushort>();
        // Later values of a batch have no counter of their own and are marked -1, so their id
        // cannot be compared here. A frame with the values 11 and 22 gives {first, 11} and {-1,
        // 22}; for the second, the check of the value against the id below does the work.
        if (replies.at(i).first >= 0)
            QCOMPARE(id, ushort(replies.at(i).first));
        QCOMPARE(readings.at(i).at(1).toFloat(), replies.at(i).second);
        // Each value reached the sensor of its port.
        QCOMPARE(replies.at(i).second, id == first ? 11.0f : 22.0f);
    }
}

// Writing the frequency is what starts a tone, so volume and duration must be set before it. The
// frequency is cut to a whole number, 1000.7 to 1000, and a second frequency plays with the volume
// kept from the first.
void tst_EndToEnd::soundPlaysWhatTheHostSet()
{
    SimProcess sim;
    QVERIFY(startSim(sim, {QStringLiteral("--strict")}));
    Host host;
    const quint16 sound = host.create(QStringLiteral("Ev3Sound"));
    QVERIFY(host.waitConnected());
    QVERIFY(host.write(sound, "volume", floatBytes(80)));
    QVERIFY(host.write(sound, "duration", floatBytes(500)));
    QVERIFY(host.write(sound, "frequency", floatBytes(1000.7f)));
    QJsonObject tone = sim.waitFor(command(QStringLiteral("SOUND")));
    QCOMPARE(tone.value(QLatin1String("sub")).toString(), QStringLiteral("TONE"));
    QCOMPARE(tone.value(QLatin1String("counter")).toInt(), int(sound));
    QCOMPARE(tone.value(QLatin1String("volume")).toInt(), 80);
    QCOMPARE(tone.value(QLatin1String("frequency")).toInt(), 1000);
    QCOMPARE(tone.value(QLatin1String("duration")).toInt(), 500);

    QVERIFY(host.write(sound, "frequency", floatBytes(440)));
    tone = sim.waitFor(command(QStringLiteral("SOUND")));
    QCOMPARE(tone.value(QLatin1String("frequency")).toInt(), 440);
    QCOMPARE(tone.value(QLatin1String("volume")).toInt(), 80);
}

void tst_EndToEnd::droppedBrickIsFoundAgain()
{
    SimProcess sim;
    QVERIFY(startSim(sim, {QStringLiteral("--strict")}, 300));
    sim.control(QStringLiteral("sensor 1 5 ultrasonic 0"));
    Host host;
    const quint16 sensor = host.create(QStringLiteral("Ev3DistanceSensor"));
    QVERIFY(host.write(sensor, "timeout", intBytes(30)));
    QTRY_COMPARE(host.read(sensor, "distance"), floatBytes(5.0f));

    QElapsedTimer clock;
    qint64 droppedAt = -1;
    qint64 searchedAt = -1;
    // Keeps only the first Disconnected and the first Searching after it, so later state changes
    // cannot move the two times apart or together.
    QObject::connect(host.link, &Ev3::connectionStateChanged, host.link, [&] {
        const Ev3::ConnectionState state = host.link->connectionState();
        if (state == Ev3::Disconnected && droppedAt < 0)
            droppedAt = clock.elapsed();
        if (state == Ev3::Searching && droppedAt >= 0 && searchedAt < 0)
            searchedAt = clock.elapsed();
    });
    // Started before the drop, since the handler above reads this clock as soon as the connection
    // ends.
    clock.start();
    sim.control(QStringLiteral("drop"));
    // A different value from before the drop: the object may still hold 5, so only a 6 proves that
    // readings flow over the new connection.
    sim.control(QStringLiteral("sensor 1 6 ultrasonic 0"));
    QTRY_VERIFY(droppedAt >= 0);
    QCOMPARE(host.link->error(), QStringLiteral("Ev3 closed the connection."));
    QTRY_VERIFY_WITH_TIMEOUT(searchedAt >= 0, 3000);
    // The link must pause for at least a second before it searches again: a drop at 12 ms allows a
    // search from 1012 ms on.
    QVERIFY2(searchedAt - droppedAt >= 1000, qPrintable(QString::number(searchedAt - droppedAt)));
    QVERIFY(host.waitConnected(3000));
    QTRY_COMPARE(host.read(sensor, "distance"), floatBytes(6.0f));
}

void tst_EndToEnd::failedUnlockIsRetried_data()
{
    QTest::addColumn<QByteArray>("control");
    QTest::newRow("refused") << QByteArray("refuse-unlock");
    QTest::newRow("silent") << QByteArray("ignore-unlock");
}

void tst_EndToEnd::failedUnlockIsRetried()
{
    QFETCH(QByteArray, control);
    SimProcess sim;
    QVERIFY(startSim(sim, {QStringLiteral("--strict")}, 300));
    // Checked, because a control the simulator did not accept would leave a brick that unlocks
    // normally, and the test would wait for an error that never comes.
    QVERIFY(sim.control(QString::fromLatin1(control)).value(QLatin1String("ok")).toBool());
    Host host;
    QStringList errors;
    QObject::connect(host.link, &Ev3::errorChanged, host.link,
                     [&] { errors.append(host.link->error()); });
    // Created after the handler is connected, so that the errors of the first attempt are
    // recorded. The sound itself is not used.
    host.create(QStringLiteral("Ev3Sound"));

    // A silent brick also lets the socket's own wait time out ("Socket operation
    // timed out." first); either way the unlock error comes, then is cleared.
    const QString unlockError = QStringLiteral("Could not unlock EV3.");
    QTRY_VERIFY_WITH_TIMEOUT(errors.contains(unlockError), 5000);
    // Looks up the position rather than assuming 0, as a timeout message may come first. With the
    // unlock error at 1, the empty text that clears it must be at 2.
    const int at = errors.indexOf(unlockError);
    QTRY_VERIFY(errors.size() > at + 1);
    QCOMPARE(errors.at(at + 1), QString());
    QVERIFY(host.link->connectionState() != Ev3::Connected);
    // The next search, a second later, meets a brick that accepts.
    QVERIFY(host.waitConnected(5000));
    QCOMPARE(host.link->error(), QString());
}

void tst_EndToEnd::refusedConnectionIsRetried()
{
    // The brick beacons but listens elsewhere: the module's connect on 5555 is refused.
    SimProcess sim;
    QVERIFY(startSim(sim, {QStringLiteral("--port"), QStringLiteral("5556")}, 300));
    Host host;
    QStringList errors;
    QList<qint64> searches;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(host.link, &Ev3::errorChanged, host.link,
                     [&] { errors.append(host.link->error()); });
    QObject::connect(host.link, &Ev3::connectionStateChanged, host.link, [&] {
        if (host.link->connectionState() == Ev3::Searching)
            searches.append(clock.elapsed());
    });
    host.create(QStringLiteral("Ev3Sound"));
    // Two entries mean that the link went back to searching after the refused attempt. The gap
    // runs from the start of the first search and so includes the wait for a beacon: a beacon
    // after 300 ms and a pause of 1000 ms give about 1300.
    QTRY_VERIFY_WITH_TIMEOUT(searches.size() >= 2, 5000);
    QVERIFY(errors.contains(QStringLiteral("Connection refused.")));
    QVERIFY(searches.at(1) - searches.at(0) >= 1000);
}

void tst_EndToEnd::restartedBrickWithAnotherSerial()
{
    // Held by pointer so that the first brick can be ended in the middle of the test. It must be
    // gone before the second starts, as both use the simulator's default port.
    QScopedPointer<SimProcess> sim(new SimProcess);
    QVERIFY(startSim(
        *sim,
        {QStringLiteral("--strict"), QStringLiteral("--serial"), QStringLiteral("00165311AA01")},
        300));
    Host host;
    const quint16 sound = host.create(QStringLiteral("Ev3Sound"));
    QVERIFY(host.waitConnected());
    // The space after the serial number is part of the match, so a longer number that merely
    // begins with it does not pass.
    QVERIFY(sim->waitForEvent(QStringLiteral("unlock"))
                .value(QLatin1String("text"))
                .toString()
                .contains(QLatin1String("sn=00165311AA01 ")));
    sim.reset();
    QTRY_VERIFY(host.link->connectionState() != Ev3::Connected);

    SimProcess other;
    QVERIFY(startSim(
        other,
        {QStringLiteral("--strict"), QStringLiteral("--serial"), QStringLiteral("00165322BB02")},
        300));
    // The module keeps to the brick it had: the other one is heard, not taken,
    // until the host writes `brick` (empty: the first brick heard again).
    const auto otherHeard = [&host] {
        for (const BrickList::Entry &brick : host.module->recentBricks()) {
            if (brick.serial == QLatin1String("00165322BB02"))
                return true;
        }
        return false;
    };
    QTRY_VERIFY(otherHeard());
    // Means something only after otherHeard() has held: before that, the link could be unconnected
    // simply because no beacon had come in yet.
    QVERIFY(host.link->connectionState() != Ev3::Connected);
    // Id 0 addresses the module itself, whose object "brick" is written here, and not a component.
    QVERIFY(host.write(0, "brick", QByteArray()));
    QVERIFY(host.waitConnected(5000));
    const QJsonObject unlock = other.waitForEvent(QStringLiteral("unlock"));
    QCOMPARE(unlock.value(QLatin1String("result")).toString(), QStringLiteral("accepted"));
    QVERIFY(
        unlock.value(QLatin1String("text")).toString().contains(QLatin1String("sn=00165322BB02 ")));
    // The sound was created while the first brick was connected; its tone must now reach the
    // second without the component being created anew.
    QVERIFY(host.write(sound, "frequency", floatBytes(660)));
    QCOMPARE(
        other.waitFor(command(QStringLiteral("SOUND"))).value(QLatin1String("frequency")).toInt(),
        660);
}

// Runs the tests under a QCoreApplication: the event loop that sockets and timers need, without a
// display.
QTEST_GUILESS_MAIN(tst_EndToEnd)
#include "tst_e2e.moc"
