// ev3-sim with a world, as an EV3 client sees it: the robot moves as the
// direct commands drive motors B and C, reads of the sensors' ports answer
// what the robot's sensors see, pose events say where it is, control lines
// override a sensor and steer the world, and the picture is written.

#include "brickframes.h"
#include "simprocess.h"
#include "testbytes.h"

#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <QtEndian>

#include <cmath>
#include <memory>

namespace {

const QHostAddress localhost(QHostAddress::LocalHost);
const QByteArray acceptAnswer("Accept:EV340\r\n\r\n");

// Motors B and C (mask 0x06): polarity and power, then start; or a stop.
QByteArray drive(int power, int polarity = 1)
{
    // Each inserted value follows a 0x81, the EV3 prefix for a one-byte signed constant, so a
    // polarity of -1 goes out as 0xFF and a power has to fit in a qint8. Type 0x80 asks for no
    // reply, which keeps the socket free of bytes that a later read() would take for its own
    // answer.
    QByteArray code = hex("A7 81 00 81 06 81");
    code.append(char(qint8(polarity)));
    code.append(hex("A4 81 00 81 06 81"));
    code.append(char(qint8(power)));
    code.append(hex("A6 81 00 81 06"));
    return directFrame(1, 0x80, 0, code);
}

QByteArray stop(bool brake)
{
    // The last byte is the brake flag. Like drive(), this is sent without asking for a reply, so a
    // test learns that the robot has stopped from a pose event and not from the socket.
    return directFrame(2, 0x80, 0, hex(brake ? "A3 81 00 81 06 81 01" : "A3 81 00 81 06 81 00"));
}

// A missing key and an empty object both read as 0.0. That makes a timed-out wait look like a pose
// at x = 0, so check isEmpty() before trusting a value that could be 0.
double number(const QJsonObject &event, const char *key)
{
    return event.value(QLatin1String(key)).toDouble();
}

// Options in more come after the common ones. Beacons go to the loopback address, so they stay on
// this machine.
QStringList worldArguments(const QStringList &more = QStringList())
{
    return QStringList{QStringLiteral("--beacon-to"),       QStringLiteral("127.0.0.1"),
                       QStringLiteral("--beacon-interval"), QStringLiteral("200"),
                       QStringLiteral("--world"),           QStringLiteral("arena")}
    + more;
}

} // namespace

// Each test drives a real simulator process through two channels: EV3 frames over TCP, and control
// lines whose effects come back as JSON events. startUnlocked() sets up both, read() asks a sensor
// the way a client would, and waitForPose() and pose() read the simulator's own account of the
// robot, so tests can hold one against the other. Ports are 0 to 3 in frames but 1 to 4 in control
// lines and in the pose's sensors object.
class TestSimWorld : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();

    void motorsDriveTheRobot();
    void polarityDrivesItBack();
    void sensorsAnswerWhatTheRobotSees_data();
    void sensorsAnswerWhatTheRobotSees();
    void controlLineOverridesASensor();
    void wallStopsTheRobotAndPressesTheBumper();
    void unpluggedPorts();
    void placeAndPose();
    void pictures();
    void windowFollowsTheRobot();
    void worldOptionErrors_data();
    void worldOptionErrors();
    void worldLinesNeedAWorld();

private:
    bool startUnlocked(const QStringList &more = QStringList());
    void send(const QByteArray &frame) { m_client->write(frame); }
    // A read of an input port (0-3) in a mode, as READY_SI answers it.
    float read(int port, int mode);
    QJsonObject waitForPose(const std::function<bool(const QJsonObject &)> &condition,
                            int timeoutMs = 10000);
    // The pose as the "pose" line prints it now.
    QJsonObject pose();

    std::unique_ptr<SimProcess> m_sim;
    std::unique_ptr<QTcpSocket> m_client;
    // Only read() uses this counter. It starts above the fixed numbers 1, 2, 7 and 8 of the other
    // frames, so a reply to one of those cannot be mistaken for the answer to an early read.
    quint16 m_counter = 100;
};

// Runs after every test, passed or failed. The client goes first, so the simulator is stopped with
// no connection left from here. worldOptionErrors() leaves m_sim null, hence the check, and
// windowFollowsTheRobot() has already stopped its simulator, so stop() must also succeed the
// second time.
void TestSimWorld::cleanup()
{
    m_client.reset();
    if (m_sim)
        QVERIFY(m_sim->stop());
    m_sim.reset();
}

// Returns a bool because a QVERIFY in here would leave only this helper and let the test run on;
// callers therefore wrap the call in QVERIFY. After a failure m_sim stays set, and cleanup() stops
// it.
bool TestSimWorld::startUnlocked(const QStringList &more)
{
    m_sim = std::make_unique<SimProcess>();
    if (!m_sim->start(worldArguments(more)))
        return false;
    QUdpSocket udp;
    // The unlock keeps the order of a brick on the network: a datagram first, then TCP once the
    // simulator reports that it answered. The content of that answer is not examined.
    if (udp.writeDatagram(QByteArray("1"), localhost, 5555) != 1
        || m_sim->waitForEvent(QStringLiteral("answer")).isEmpty())
        return false;
    m_client = std::make_unique<QTcpSocket>();
    m_client->connectToHost(localhost, 5555);
    if (!m_client->waitForConnected(3000))
        return false;
    m_client->write("GET /target?sn=0016534E7A31 VMTP1.0\nProtocol: EV3");
    // Exactly the 16 bytes of the answer are read. A leftover byte would shift every later reply,
    // and read() would then fail on the counter.
    return readBytes(*m_client, acceptAnswer.size()) == acceptAnswer;
}

// Returns NAN for a short, mismatched or failed reply, so comparing with any finite expected value
// fails and no separate check is needed.
float TestSimWorld::read(int port, int mode)
{
    QByteArray code = hex("99 1D 00");
    // Port, type and mode go in without a prefix, which the EV3 encoding allows for small
    // constants from 0 to 31. Type 0 leaves the sensor's type as it is.
    code.append(char(port));
    code.append(char(0));
    code.append(char(mode));
    code.append(hex("01 60"));
    const quint16 counter = m_counter++;
    send(directFrame(counter, 0x00, 4, code));
    // Nine bytes: length (2), counter (2), reply type (1) and the 4-byte float asked for. Reply
    // type 0x02 means the command succeeded.
    const QByteArray reply = readBytes(*m_client, 9);
    if (reply.size() != 9 || qFromLittleEndian<quint16>(reply.constData() + 2) != counter
        || reply.at(4) != 0x02)
        return NAN;
    return qFromLittleEndian<float>(reply.constData() + 5);
}

QJsonObject TestSimWorld::waitForPose(const std::function<bool(const QJsonObject &)> &condition,
                                      int timeoutMs)
{
    return m_sim->waitFor(
        [&condition](const QJsonObject &event) {
            return event.value(QStringLiteral("event")) == QStringLiteral("pose")
                && condition(event);
        },
        timeoutMs);
}

QJsonObject TestSimWorld::pose()
{
    if (!m_sim->control(QStringLiteral("pose")).value(QStringLiteral("ok")).toBool())
        return QJsonObject();
    // The pose event comes just before the line's answer.
    for (int i = m_sim->cursor() - 1; i >= 0; --i) {
        if (m_sim->events().at(i).value(QStringLiteral("event")) == QStringLiteral("pose"))
            return m_sim->events().at(i);
    }
    return QJsonObject();
}

void TestSimWorld::motorsDriveTheRobot()
{
    QVERIFY(startUnlocked());
    const QJsonObject first = pose();
    QCOMPARE(number(first, "x"), 55.0);
    QCOMPARE(number(first, "y"), 50.0);
    QCOMPARE(first.value(QStringLiteral("moving")).toBool(), false);

    send(drive(40));
    // Power 40: about 20 cm/s straight ahead, along +x.
    const QJsonObject moving = waitForPose([](const QJsonObject &pose) {
        return pose.value(QStringLiteral("moving")).toBool() && number(pose, "x") > 60;
    });
    QVERIFY(!moving.isEmpty());
    // A second wait, 15 cm from the start at x = 55, gives the motors time to reach a steady speed
    // before it is measured.
    const QJsonObject cruising
        = waitForPose([](const QJsonObject &pose) { return number(pose, "x") > 70; });
    QVERIFY(!cruising.isEmpty());
    QVERIFY2(std::abs(number(cruising, "speed") - 19.9) < 1.5,
             qPrintable(QString::number(number(cruising, "speed"))));
    // Equal power on both wheels must not turn the robot at all, so y and heading are compared
    // without a tolerance of their own.
    QCOMPARE(number(cruising, "y"), 50.0);
    QCOMPARE(number(cruising, "heading"), 0.0);
    // Its ultrasonic sensor sees the far wall come nearer.
    QVERIFY(number(cruising, "x") + 8 + cruising.value("sensors")["1"].toDouble() - 150 < 0.2);

    send(stop(true));
    // The robot was also not moving before it started. The comparison with the cruising x below
    // makes sure that this is the later standstill.
    const QJsonObject rest = waitForPose(
        [](const QJsonObject &pose) { return !pose.value(QStringLiteral("moving")).toBool(); });
    QVERIFY(!rest.isEmpty());
    QVERIFY(number(rest, "x") > number(cruising, "x"));
    QCOMPARE(number(rest, "speed"), 0.0);

    // At rest it stays where it stopped.
    QTest::qWait(200);
    QCOMPARE(number(pose(), "x"), number(rest, "x"));
}

void TestSimWorld::polarityDrivesItBack()
{
    QVERIFY(startUnlocked());
    // The power stays positive and only the polarity is negative, so going back from x = 55 to
    // below 45 shows that polarity alone reverses the motors.
    send(drive(40, -1));
    QVERIFY(!waitForPose([](const QJsonObject &pose) { return number(pose, "x") < 45; }).isEmpty());
    send(stop(true));
}

void TestSimWorld::sensorsAnswerWhatTheRobotSees_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("mode");
    QTest::addColumn<float>("expected");
    // The arena's robot at (55, 50) facing the far wall at x = 150: its
    // ultrasonic sensor 8 cm ahead on port 1, its bumper on port 2, its
    // colour sensor on port 3 over the white floor.
    QTest::newRow("distance, cm") << 0 << 0 << 87.0f;
    QTest::newRow("distance, inches") << 0 << 1 << 34.3f;
    QTest::newRow("touch, released") << 1 << 0 << 0.0f;
    QTest::newRow("touch, presses counted") << 1 << 1 << 0.0f;
    QTest::newRow("colour code: white") << 2 << 2 << 6.0f;
    QTest::newRow("reflected light over white") << 2 << 0 << 90.0f;
    QTest::newRow("a port with nothing on it") << 3 << 0 << 0.0f;
}

void TestSimWorld::sensorsAnswerWhatTheRobotSees()
{
    QFETCH(int, port);
    QFETCH(int, mode);
    QFETCH(float, expected);
    QVERIFY(startUnlocked());
    QCOMPARE(read(port, mode), expected);

    // And the brick says what is plugged in: ultrasonic 30, touch 16, colour 29.
    static const int types[] = {30, 16, 29, 126};
    QByteArray code = hex("99 05 00");
    code.append(char(port));
    code.append(hex("60 61"));
    send(directFrame(7, 0x00, 2, code));
    const QByteArray reply = readBytes(*m_client, 7);
    QCOMPARE(reply.size(), 7);
    // The command returns type and mode, two bytes after the 5-byte reply header. Byte 5 is the
    // type; the mode is not checked.
    QCOMPARE(int(quint8(reply.at(5))), types[port]);
}

void TestSimWorld::controlLineOverridesASensor()
{
    QVERIFY(startUnlocked());
    QCOMPARE(read(0, 0), 87.0f);
    QVERIFY(m_sim->control(QStringLiteral("sensor 1 12 ultrasonic"))
                .value(QStringLiteral("ok"))
                .toBool());
    QCOMPARE(read(0, 0), 12.0f);
    // The robot moving changes nothing of what the line set.
    send(drive(60));
    QVERIFY(!waitForPose([](const QJsonObject &pose) { return number(pose, "x") > 65; }).isEmpty());
    // Past x = 65 the robot itself would measure less than 150 - 65 - 8 = 77 cm and far more than
    // 12, so 12 can only come from the control line.
    QCOMPARE(read(0, 0), 12.0f);
    send(stop(true));
    const QJsonObject rest = waitForPose(
        [](const QJsonObject &pose) { return !pose.value(QStringLiteral("moving")).toBool(); });
    // While a line overrides port 1, the pose leaves that sensor out.
    QVERIFY(!rest.value(QStringLiteral("sensors")).toObject().contains(QStringLiteral("1")));

    // Hands the port back to the robot's own sensor. The robot has to be at rest for this, since
    // the reading is compared with the x of an earlier pose.
    QVERIFY(m_sim->control(QStringLiteral("world-sensor 1")).value(QStringLiteral("ok")).toBool());
    const float measured = read(0, 0);
    QVERIFY2(std::abs(measured - float(150 - 8 - number(rest, "x"))) < 0.2,
             qPrintable(QString::number(measured)));
    const QJsonObject none = m_sim->control(QStringLiteral("world-sensor 4"));
    QCOMPARE(none.value(QStringLiteral("ok")).toBool(), false);
    QCOMPARE(none.value(QStringLiteral("error")).toString(),
             QStringLiteral("the robot has no sensor on port 4"));
}

void TestSimWorld::wallStopsTheRobotAndPressesTheBumper()
{
    QVERIFY(startUnlocked());
    // From x = 120 the bumper is at 130, which leaves 20 cm to drive before it touches.
    QVERIFY(m_sim->control(QStringLiteral("place 120 50 0")).value(QStringLiteral("ok")).toBool());
    send(drive(60));
    const QJsonObject collision = m_sim->waitForEvent(QStringLiteral("collision"), {}, 10000);
    QVERIFY(!collision.isEmpty());
    // The bumper, 10 cm ahead of the axle, at the wall at x = 150.
    QVERIFY2(std::abs(number(collision, "x") - 140) < 0.2,
             qPrintable(QString::number(number(collision, "x"))));
    QCOMPARE(read(1, 0), 1.0f);
    QCOMPARE(read(1, 1), 1.0f);
    // The ultrasonic sensor sits 8 cm ahead of the axle, 2 cm behind the bumper: 150 - (140 + 8) =
    // 2.
    QCOMPARE(read(0, 0), 2.0f);
    // Pushing on does not take it through.
    QTest::qWait(300);
    const QJsonObject pushing = pose();
    QVERIFY(pushing.value(QStringLiteral("blocked")).toBool());
    QVERIFY2(number(pushing, "x") <= 140.05, qPrintable(QString::number(number(pushing, "x"))));

    send(drive(30, -1));
    QVERIFY(
        !waitForPose([](const QJsonObject &pose) { return number(pose, "x") < 130; }).isEmpty());
    QCOMPARE(read(1, 0), 0.0f);
    // Neither the continued pushing nor the release may raise the count.
    QCOMPARE(read(1, 1), 1.0f); // one press so far
    send(stop(false));
}

void TestSimWorld::unpluggedPorts()
{
    QVERIFY(startUnlocked());
    // Returns -1 for a short reply, so a lost answer cannot pass for 126, an empty port.
    const auto typeOf = [this](int port) {
        QByteArray code = hex("99 05 00");
        code.append(char(port));
        code.append(hex("60 61"));
        send(directFrame(8, 0x00, 2, code));
        const QByteArray reply = readBytes(*m_client, 7);
        return reply.size() == 7 ? int(quint8(reply.at(5))) : -1;
    };
    // The sensor taken out of port 1: nothing there, whatever the robot sees.
    QVERIFY(m_sim->control(QStringLiteral("unplug 1")).value(QStringLiteral("ok")).toBool());
    QCOMPARE(typeOf(0), 126);
    QCOMPARE(read(0, 0), 0.0f);
    QVERIFY(m_sim->control(QStringLiteral("world-sensor 1")).value(QStringLiteral("ok")).toBool());
    QCOMPARE(typeOf(0), 30);
    QCOMPARE(read(0, 0), 87.0f);

    // The left wheel's motor taken out: the right wheel alone turns the
    // robot to the left.
    QVERIFY(m_sim->control(QStringLiteral("unplug B")).value(QStringLiteral("ok")).toBool());
    send(drive(40));
    const QJsonObject turning = waitForPose([](const QJsonObject &pose) {
        const double heading = number(pose, "heading");
        // Headings run up to 360, as the 270 in placeAndPose() shows. A turn to the right would go
        // from 0 to values just below 360, and the upper limit keeps those out.
        return heading > 20 && heading < 180;
    });
    QVERIFY(!turning.isEmpty());
    send(stop(true));
}

void TestSimWorld::placeAndPose()
{
    QVERIFY(startUnlocked());
    QVERIFY(m_sim->control(QStringLiteral("place 20 60 270")).value(QStringLiteral("ok")).toBool());
    const QJsonObject last = pose();
    QCOMPARE(number(last, "x"), 20.0);
    QCOMPARE(number(last, "y"), 60.0);
    QCOMPARE(number(last, "heading"), 270.0);
    // Facing the near wall at y = 0: 60 - 8.
    QCOMPARE(last.value(QStringLiteral("sensors"))["1"].toDouble(), 52.0);
    QCOMPARE(read(0, 0), 52.0f);
    // On the green start area.
    QCOMPARE(read(2, 2), 3.0f);

    // Each of these lines must be refused, the last for having only one number. The read after the
    // loop shows that a refused line leaves the robot where it was.
    for (const QString &line : {QStringLiteral("place 5 50"), QStringLiteral("place 97 82 0"),
                                QStringLiteral("place 30")}) {
        const QJsonObject answer = m_sim->control(line);
        QVERIFY2(!answer.value(QStringLiteral("ok")).toBool(), qPrintable(line));
    }
    QCOMPARE(read(0, 0), 52.0f); // still where it was put
}

void TestSimWorld::pictures()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString atEnd = dir.filePath(QStringLiteral("end.png"));
    QVERIFY(startUnlocked({QStringLiteral("--snapshot"), atEnd}));
    send(drive(50));
    QVERIFY(!waitForPose([](const QJsonObject &pose) { return number(pose, "x") > 75; }).isEmpty());
    send(stop(true));

    // The space in the name checks that everything after the command word is taken as one path.
    const QString now = dir.filePath(QStringLiteral("now one.png"));
    QVERIFY(m_sim->control(QStringLiteral("snapshot ") + now).value(QStringLiteral("ok")).toBool());
    QImage picture(now);
    QVERIFY(!picture.isNull());
    // The room is 150 x 100 cm, drawn at 6 px a centimetre.
    QVERIFY(picture.width() >= 900 && picture.width() < 960);
    QVERIFY(picture.height() >= 600 && picture.height() < 660);
    // The trail is drawn in blue along y = 50, behind the robot.
    int trail = 0;
    // Margins of 12 px on the left and 30 px at the top are added to the scaled position. x from
    // 57 to 62 cm gives columns 354 to 383, and y = 50 gives row 330 with two rows either side.
    // That stretch lies between the start at 55 and the robot, which is past 75, so its body does
    // not cover the line.
    for (int x = 12 + 57 * 6; x < 12 + 62 * 6; ++x) {
        for (int y = 30 + 50 * 6 - 2; y <= 30 + 50 * 6 + 2; ++y) {
            const QColor pixel = picture.pixelColor(x, y);
            if (pixel.blue() > 150 && pixel.red() < 100)
                ++trail;
        }
    }
    QVERIFY2(trail > 0, "no trail in the picture");

    m_client.reset();
    QVERIFY(m_sim->stop());
    // The events stay readable after the process has ended, which is how the picture written at
    // the end can be confirmed.
    QVERIFY(
        !m_sim->waitForEvent(QStringLiteral("snapshot"), {{QStringLiteral("ok"), true}}).isEmpty());
    QVERIFY(!QImage(atEnd).isNull());

    // Every second too, with --snapshot-every, whatever the robot does.
    const QString often = dir.filePath(QStringLiteral("often.png"));
    // No unlock here: pictures are written on a timer, so the test needs no client.
    m_sim = std::make_unique<SimProcess>();
    QVERIFY(
        m_sim->start(worldArguments({QStringLiteral("--snapshot"), often,
                                     QStringLiteral("--snapshot-every"), QStringLiteral("1")})));
    // Two events are awaited, because a single one would not show that the writing repeats.
    for (int i = 0; i < 2; ++i) {
        const QJsonObject written = m_sim->waitForEvent(QStringLiteral("snapshot"), {}, 5000);
        QCOMPARE(written.value(QStringLiteral("ok")).toBool(), true);
    }
    QVERIFY(!QImage(often).isNull());
    QVERIFY(m_sim->stop());

    // If the start fails, the lambda returns an empty object. Its ok also reads as false, but the
    // check of the error text then fails. The simulator started here stays up for the next check
    // and is stopped by cleanup().
    const QJsonObject unwritable = [this, &dir] {
        m_sim = std::make_unique<SimProcess>();
        if (!m_sim->start(worldArguments()))
            return QJsonObject();
        return m_sim->control(QStringLiteral("snapshot ") + dir.filePath("no/such/dir/x.png"));
    }();
    QCOMPARE(unwritable.value(QStringLiteral("ok")).toBool(), false);
    QVERIFY(unwritable.value(QStringLiteral("error")).toString().startsWith("cannot write"));
    QCOMPARE(m_sim->control(QStringLiteral("snapshot")).value(QStringLiteral("ok")).toBool(),
             false);
}

void TestSimWorld::windowFollowsTheRobot()
{
    // The window on Qt's offscreen platform (the tests' own): it opens,
    // redraws as the robot moves, and the simulator stops as usual.
    QVERIFY(startUnlocked({QStringLiteral("--view")}));
    send(drive(50));
    QVERIFY(!waitForPose([](const QJsonObject &pose) { return number(pose, "x") > 70; }).isEmpty());
    send(stop(true));
    QVERIFY(!waitForPose([](const QJsonObject &pose) {
                 return !pose.value(QStringLiteral("moving")).toBool();
             }).isEmpty());
    m_client.reset();
    QVERIFY(m_sim->stop());
    // The reason shows that the open window did not change how the simulator ends.
    QVERIFY(!m_sim->waitForEvent(QStringLiteral("stop"), {{QStringLiteral("reason"), "SIGTERM"}})
                 .isEmpty());
}

void TestSimWorld::worldOptionErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("no such world")
        << QStringList{QStringLiteral("--world"), QStringLiteral("/nonexistent.world")}
        << "the built-in worlds are arena, track, maze";
    QTest::newRow("view without a world")
        << QStringList{QStringLiteral("--view")} << "--view needs --world";
    QTest::newRow("snapshot without a world")
        << QStringList{QStringLiteral("--snapshot"), QStringLiteral("x.png")}
        << "--snapshot needs --world";
    QTest::newRow("a pose interval below 0")
        << QStringList{QStringLiteral("--world"), QStringLiteral("arena"),
                       QStringLiteral("--pose-interval"), QStringLiteral("-5")}
        << "--pose-interval needs a number";
}

void TestSimWorld::worldOptionErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    // A plain QProcess, since these runs are meant to exit at once with an error instead of coming
    // up as a simulator that takes control lines.
    QProcess sim;
    sim.start(QStringLiteral(EV3_SIM_PATH), arguments);
    QVERIFY(sim.waitForFinished(10000));
    // Exit code 2 together with the message on standard error tells a rejected option from a crash
    // or a normal stop.
    QCOMPARE(sim.exitCode(), 2);
    const QString error = QString::fromUtf8(sim.readAllStandardError());
    QVERIFY2(error.contains(message), qPrintable(error));
}

void TestSimWorld::worldLinesNeedAWorld()
{
    m_sim = std::make_unique<SimProcess>();
    // No client is connected, as control lines do not go through the TCP socket.
    QVERIFY(m_sim->start({QStringLiteral("--beacon-to"), QStringLiteral("127.0.0.1")}));
    for (const QString &line : {QStringLiteral("pose"), QStringLiteral("place 10 10")}) {
        const QJsonObject answer = m_sim->control(line);
        QCOMPARE(answer.value(QStringLiteral("ok")).toBool(), false);
        QCOMPARE(answer.value(QStringLiteral("error")).toString(),
                 QStringLiteral("no world: start the simulator with --world"));
    }
}

// No GUI application is needed in this process: QImage works without one, and the window of --view
// belongs to the simulator's process.
QTEST_GUILESS_MAIN(TestSimWorld)
#include "tst_simworld.moc"
