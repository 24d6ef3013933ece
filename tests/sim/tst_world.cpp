// The simulator's world on its own: the robot's motion as its motors drive
// it, what its sensors read of the room, and the world file's reader. Time
// is stepped here, not waited for.

#include "robot.h"
#include "room.h"
#include "worldfile.h"

#include <QFile>
#include <QTest>
#include <QtMath>

#include <cmath>

namespace {

constexpr double Step = 0.005; // s, as the simulator steps

// The value is a signed power in percent. Polarity -1 turns the motor the other way for the same
// value, as the straight run's rows check.
MotorInput running(int value, int polarity = 1)
{
    MotorInput input;
    input.running = true;
    input.value = value;
    input.polarity = polarity;
    return input;
}

// Sets only the brake flag, so running and value keep their MotorInput defaults. With brake false
// the wheels coast.
MotorInput stopped(bool brake)
{
    MotorInput input;
    input.brake = brake;
    return input;
}

// Holds both motor inputs constant for the whole time. The robot keeps its speed and position
// between calls, so successive drives join into one run: a drive with stopped motors begins at the
// speed the last one ended with.
void drive(Robot *robot, const Room &room, double seconds, const MotorInput &left,
           const MotorInput &right)
{
    // Adding 0.005 over and over leaves a rounding error, so t can end a hair under the target.
    // The 1e-9 margin keeps that from adding a step: one second is 200 steps, not 201.
    for (double t = 0; t < seconds - 1e-9; t += Step)
        robot->step(Step, left, right, room);
}

// A large room with nothing in it; the robot in its middle facing +x.
Room openRoom()
{
    Room room;
    room.setSize(2000, 2000);
    return room;
}

// The heading is in degrees here, while Robot::heading() gives radians. The position is that of
// the axle, from which sensor offsets are measured. Everything else keeps the RobotDesign
// defaults.
RobotDesign robotAt(double x, double y, double heading)
{
    RobotDesign design;
    design.position = QPointF(x, y);
    design.heading = heading;
    return design;
}

// A wheel's rim speed at a power, from the robot's figures.
double rimSpeed(const RobotDesign &design, int power)
{
    // Turns per second times the wheel's circumference. With 170 rpm, power 50 and 5.6 cm wheels:
    // 170 * 0.5 / 60 = 1.417 turns, times 17.59 cm, gives 24.9 cm/s. The sign follows the power,
    // so callers that want a magnitude pass a positive one.
    return design.rpm * power / 100.0 / 60.0 * M_PI * design.wheelDiameter;
}

// How far a first-order lag to speed v gets in t seconds from rest.
double laggedDistance(double v, double lag, double t)
{
    // The integral of v * (1 - exp(-t / lag)). Once t is many times the lag, the exponential
    // vanishes and the wheel is simply v * lag short of the distance it would have covered at full
    // speed from the start.
    return v * (t - lag * (1 - std::exp(-t / lag)));
}

double headingDegrees(const Robot &robot)
{
    return qRadiansToDegrees(robot.heading());
}

// For an ultrasonic mount size is the beam's full width in degrees; for a touch mount it is the
// bumper's width in cm. The port stays at its default, since the tests hand the mount itself to
// the robot.
SensorMount ultrasonicAhead()
{
    SensorMount sensor;
    sensor.kind = SensorMount::Ultrasonic;
    sensor.at = QPointF(8, 0);
    sensor.size = SensorMount::DefaultBeam;
    return sensor;
}

} // namespace

// QtTest runs a slot once per row of the slot with the same name plus _data, or once if there is
// none. Every test builds its own room and robot or parses its own world, so no state passes from
// one to the next and their order does not matter.
class TestWorld : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void straightRunCoversItsFigures_data();
    void straightRunCoversItsFigures();
    void oppositePowersTurnInPlace();
    void brakeHoldsAndCoastRollsOn();
    void stoppedMotorStaysStill();
    void distanceReadsTheGeometry_data();
    void distanceReadsTheGeometry();
    void bumperPressesAtAWall_data();
    void bumperPressesAtAWall();
    void robotNeverPassesAWall();
    void colourUnderTheSensor_data();
    void colourUnderTheSensor();
    void reflectionBlendsAtAnEdge();
    void distanceToTheLine();
    void worldFileErrors_data();
    void worldFileErrors();
    void worldFileStatements();
    void builtInWorldsLoad();
    void documentedWorldLoads();
};

void TestWorld::straightRunCoversItsFigures_data()
{
    QTest::addColumn<int>("power");
    QTest::addColumn<int>("polarity");
    QTest::addColumn<bool>("reversed");
    QTest::addColumn<int>("sign"); // +1 forward along +x
    QTest::newRow("power 50") << 50 << 1 << false << 1;
    QTest::newRow("power 100") << 100 << 1 << false << 1;
    // A negative power, polarity -1 and reversed mounting each flip the direction on their own.
    // These three rows must therefore all run backwards, towards smaller x.
    QTest::newRow("power -50") << -50 << 1 << false << -1;
    QTest::newRow("polarity -1") << 50 << -1 << false << -1;
    QTest::newRow("motors mounted reversed") << 50 << 1 << true << -1;
}

void TestWorld::straightRunCoversItsFigures()
{
    QFETCH(int, power);
    QFETCH(int, polarity);
    QFETCH(bool, reversed);
    QFETCH(int, sign);
    const Room room = openRoom();
    RobotDesign design = robotAt(1000, 1000, 0);
    design.reversed = reversed;
    Robot robot(design);
    const double seconds = 3;
    drive(&robot, room, seconds, running(power, polarity), running(power, polarity));

    // 56 mm wheels at 170 rpm * power/100, after the lag to speed.
    const double expected
        = sign * laggedDistance(rimSpeed(design, std::abs(power)), design.lag, seconds);
    // Signed distance from the start at x = 1000, so a backward run is negative and is compared
    // with a negative expectation.
    const double covered = robot.position().x() - 1000;
    // The tolerance is 5 percent of the distance, taken from its absolute value because a negative
    // bound could never be met. At power 50 the three seconds come to just under 75 cm, which
    // allows nearly 4 cm for the error of finite steps.
    QVERIFY2(
        std::abs(covered - expected) <= 0.05 * std::abs(expected),
        qPrintable(QStringLiteral("covered %1 cm, figures say %2").arg(covered).arg(expected)));
    // Both wheels get the same input, so nothing may turn the robot. These bounds allow for
    // floating-point noise only, unlike the 5 percent above.
    QVERIFY(std::abs(robot.position().y() - 1000) < 1e-6);
    QVERIFY(std::abs(robot.heading()) < 1e-9);
    // Power 50 at 170 rpm with 56 mm wheels is about 25 cm/s.
    if (power == 50 && sign == 1)
        QVERIFY(std::abs(robot.speed() - 24.9) < 0.2);
}

void TestWorld::oppositePowersTurnInPlace()
{
    const Room room = openRoom();
    const RobotDesign design = robotAt(1000, 1000, 0);
    Robot robot(design);
    const double seconds = 1;
    drive(&robot, room, seconds, running(-30), running(30)); // left back, right ahead: to the left

    // With equal and opposite rim speeds the midpoint of the axle is the pivot, so the position
    // has to stay put while the heading changes.
    QVERIFY2(geometry::distance(robot.position(), QPointF(1000, 1000)) < 0.01,
             qPrintable(QStringLiteral("drifted to %1 %2")
                            .arg(robot.position().x())
                            .arg(robot.position().y())));
    // Each wheel rolls an arc of length d about a pivot half a track away, which turns the robot
    // by d / (track / 2) = 2 * d / track radians. Turning left counts as positive.
    const double expected = qRadiansToDegrees(
        2 * laggedDistance(rimSpeed(design, 30), design.lag, seconds) / design.track);
    QVERIFY2(std::abs(headingDegrees(robot) - expected) <= 0.05 * expected,
             qPrintable(QStringLiteral("turned %1 degrees, figures say %2")
                            .arg(headingDegrees(robot))
                            .arg(expected)));

    drive(&robot, room, seconds, running(30), running(-30)); // and back, to the right
    // The wheels first have to lose their speed to the left, so the same time to the right does
    // not bring the heading back to 0. Less than half of the first turn is enough to show the
    // direction.
    QVERIFY(headingDegrees(robot) < expected / 2);
    QVERIFY(geometry::distance(robot.position(), QPointF(1000, 1000)) < 0.01);
}

void TestWorld::brakeHoldsAndCoastRollsOn()
{
    const Room room = openRoom();
    double rolled[2];
    // Each pass starts a new robot and gives it the same second of run-up, so the two distances
    // differ only by how the motors were stopped. Index 0 holds the braked distance, index 1 the
    // coasted one.
    for (const bool brake : {true, false}) {
        Robot robot(robotAt(1000, 1000, 0));
        drive(&robot, room, 1, running(50), running(50));
        const double x = robot.position().x();
        drive(&robot, room, 2, stopped(brake), stopped(brake));
        rolled[brake ? 0 : 1] = robot.position().x() - x;
        // Two seconds must be enough for either kind of stop to end in real rest, otherwise the
        // distance just taken would not be final.
        QVERIFY(!robot.isMoving());
    }
    // At 25 cm/s a brake holds within a centimetre; a coast rolls on for several.
    QVERIFY2(rolled[0] > 0 && rolled[0] < 1.0, qPrintable(QString::number(rolled[0])));
    QVERIFY2(rolled[1] > 3 && rolled[1] < 10, qPrintable(QString::number(rolled[1])));
}

void TestWorld::stoppedMotorStaysStill()
{
    // Power set but not started: a brick's output does not turn.
    const Room room = openRoom();
    Robot robot(robotAt(1000, 1000, 0));
    // Keeps the power of 80 and clears only the running flag, so a robot that looked at value
    // alone would drive off and fail here.
    MotorInput set = running(80);
    set.running = false;
    drive(&robot, room, 1, set, set);
    QCOMPARE(robot.position(), QPointF(1000, 1000));
    QVERIFY(!robot.isMoving());
}

void TestWorld::distanceReadsTheGeometry_data()
{
    // The position is the axle's, and the sensor sits 8 cm ahead of it. In the first row it is at
    // 242 + 8 = 250, which leaves 50 cm to the wall at x = 300.
    QTest::addColumn<QPointF>("position");
    QTest::addColumn<double>("heading");
    QTest::addColumn<double>("expected");
    // The room: 300 x 200, a box from (200, 40) to (220, 60). The sensor is
    // 8 cm ahead of the robot's axle, its beam 20 degrees wide.
    QTest::newRow("facing the wall at 50") << QPointF(242, 150) << 0.0 << 50.0;
    QTest::newRow("facing the wall at 20") << QPointF(272, 150) << 0.0 << 20.0;
    // The box does not disturb the rows at y = 150: it ends at y = 60, well outside the 10 degrees
    // the beam opens to either side.
    QTest::newRow("facing the wall at 150") << QPointF(142, 150) << 0.0 << 150.0;
    // 30 degrees off the wall's normal: the nearest echo is at the beam's
    // edge, 20 degrees off.
    QTest::newRow("at 30 degrees to the wall") << QPointF(
        250 - 8 * std::cos(qDegreesToRadians(30.0)), 100 - 8 * std::sin(qDegreesToRadians(30.0)))
                                               << 30.0 << 50 / std::cos(qDegreesToRadians(20.0));
    QTest::newRow("a box ahead") << QPointF(142, 50) << 0.0 << 50.0;
    // Sensor at (142, 70): the box's corner (200, 60) is 9.8 degrees below
    // the axis, inside the beam.
    QTest::newRow("a box's corner at the beam's edge")
        << QPointF(134, 70) << 0.0 << std::hypot(58.0, 10.0);
    // Sensor at (142, 75): the corner is 14.5 degrees off, outside; the wall
    // behind the box is at 158.
    QTest::newRow("a box just outside the beam") << QPointF(134, 75) << 0.0 << 158.0;
    // The sensor is at x = 28 and the far wall at 600, so nothing ahead is in range and the
    // reading is 255. The side wall at y = 200 does not count either: the beam's edge meets it
    // only after 50 / sin(10 degrees), about 288 cm.
    QTest::newRow("beyond the range") << QPointF(20, 150) << 0.0 << 255.0;
}

void TestWorld::distanceReadsTheGeometry()
{
    QFETCH(QPointF, position);
    QFETCH(double, heading);
    QFETCH(double, expected);
    // The expected value doubles as the switch for the room's width, so another row expecting 255
    // would also get the 600 cm room.
    Room room;
    // No wall within the range: a longer room for that row.
    room.setSize(expected == 255 ? 600 : 300, 200);
    room.addBox(QRectF(200, 40, 20, 20));
    RobotDesign design = robotAt(position.x(), position.y(), heading);
    design.sensors = {ultrasonicAhead()};
    const Robot robot(design);
    // The robot is never stepped: a reading depends only on the pose from the design and on the
    // room passed in.
    const double read = robot.distance(design.sensors.first(), room);
    QVERIFY2(
        std::abs(read - expected) <= 1.0,
        qPrintable(QStringLiteral("read %1 cm, the geometry says %2").arg(read).arg(expected)));
}

void TestWorld::bumperPressesAtAWall_data()
{
    QTest::addColumn<double>("heading");
    QTest::addColumn<bool>("intoTheBox");
    QTest::newRow("straight at the wall") << 0.0 << false;
    QTest::newRow("at the wall at 20 degrees") << 20.0 << false;
    QTest::newRow("straight at a box") << 0.0 << true;
}

void TestWorld::bumperPressesAtAWall()
{
    QFETCH(double, heading);
    QFETCH(bool, intoTheBox);
    Room room;
    room.setSize(200, 300);
    if (intoTheBox)
        room.addBox(QRectF(120, 80, 20, 40));
    RobotDesign design = robotAt(60, 100, heading);
    SensorMount touch;
    touch.kind = SensorMount::Touch;
    touch.port = 1;
    // The bumper is 8 cm wide and centred 10 cm ahead of the axle, so at the start it is 130 cm
    // short of the wall at x = 200, or 50 cm short of the box.
    touch.at = QPointF(10, 0);
    touch.size = 8;
    design.sensors = {touch};
    Robot robot(design);
    QVERIFY(!robot.pressed(touch, room));

    // Six seconds at 24.9 cm/s are worth nearly 150 cm. Even at 20 degrees the bumper has only
    // about 130 / cos(20 degrees) = 138 cm to go, so every row reaches its obstacle and then keeps
    // pushing against it.
    drive(&robot, room, 6, running(50), running(50));
    QVERIFY(robot.isBlocked());
    QVERIFY(robot.pressed(touch, room));
    const double obstacle = intoTheBox ? 120 : 200;
    // Both ends are checked because at 20 degrees one end of the bumper leads and would be the
    // first to sink into the wall.
    QVERIFY(robot.bumper(touch).p1().x() <= obstacle);
    QVERIFY(robot.bumper(touch).p2().x() <= obstacle);
    // The robot stops just short of contact, so pressing is a matter of being within TouchGap of
    // an obstacle, not of overlapping it.
    QVERIFY(room.clearance(robot.bumper(touch)) <= Robot::TouchGap);

    // Backing off lets go of it.
    drive(&robot, room, 0.5, running(-30), running(-30));
    QVERIFY(!robot.isBlocked());
    QVERIFY(!robot.pressed(touch, room));
}

void TestWorld::robotNeverPassesAWall()
{
    // Fast, and turning along a wall it scrapes: the body stays inside.
    Room room;
    room.setSize(100, 100);
    // The inner wall runs from y = 0 up to y = 60 and leaves a 40 cm opening above it. The robot
    // may get round that end, so the check on its side of the wall applies only below y = 50,
    // clear of the opening.
    room.addWall(QLineF(50, 0, 50, 60));
    Robot robot(robotAt(25, 30, 10));
    for (int i = 0; i < 10; ++i) {
        // The right wheel goes from 70 up to 97 but stays slower than the left at 100, so the
        // robot always pulls to the right, less sharply each second. The checks run after each
        // second of driving, not after every step.
        drive(&robot, room, 1, running(100), running(70 + 3 * i));
        // The outline is tested against the walls as a whole and then corner by corner against the
        // room: a body that had jumped clean through the outer wall might no longer touch it.
        QVERIFY(!room.blocks(robot.outline()));
        for (const QPointF &corner : robot.outline())
            QVERIFY(room.bounds().contains(corner));
        // Never on the other side of the inner wall while below its end.
        if (robot.position().y() < 50)
            QVERIFY(robot.position().x() < 50);
    }
}

void TestWorld::colourUnderTheSensor_data()
{
    QTest::addColumn<QPointF>("point");
    QTest::addColumn<int>("colour");
    QTest::newRow("the floor") << QPointF(10, 10) << int(Room::Yellow);
    QTest::newRow("an area") << QPointF(35, 35) << int(Room::Green);
    // The line is 2 cm wide around y = 40, so paint reaches 1 cm to each side: 40.9 is on it and
    // 41.1 shows the green area below.
    QTest::newRow("a line over the area") << QPointF(40, 40.9) << int(Room::Black);
    QTest::newRow("just beside the line") << QPointF(40, 41.1) << int(Room::Green);
    // The two legs meet at (100, 40). Paint reaches 1 cm round that point, so 0.9 cm beyond it is
    // black and 1.1 cm beyond it is floor.
    QTest::newRow("the line's round end") << QPointF(100.9, 40) << int(Room::Black);
    QTest::newRow("past the line's end") << QPointF(101.1, 40) << int(Room::Yellow);
    QTest::newRow("the line's second leg") << QPointF(100, 70) << int(Room::Black);
    QTest::newRow("on the arc") << QPointF(150 + 20 * std::cos(qDegreesToRadians(45.0)),
                                           50 + 20 * std::sin(qDegreesToRadians(45.0)))
                                << int(Room::Red);
    // An arc is a stroke 4 cm wide along its radius of 20, not a filled disc, so its centre shows
    // the floor.
    QTest::newRow("inside the arc's circle") << QPointF(150, 50) << int(Room::Yellow);
    QTest::newRow("the arc's missing quarter") << QPointF(
        150 + 20 * std::cos(qDegreesToRadians(-45.0)), 50 + 20 * std::sin(qDegreesToRadians(-45.0)))
                                               << int(Room::Yellow);
    // The point is 20.6 cm from the arc's centre and so on the red stroke, which spans 18 to 22
    // cm. The blue area covers it because its statement comes later in the file.
    QTest::newRow("the paint laid last") << QPointF(155, 70) << int(Room::Blue);
}

void TestWorld::colourUnderTheSensor()
{
    QFETCH(QPointF, point);
    QFETCH(int, colour);
    WorldDescription world;
    QString error;
    QVERIFY2(WorldFile::parse("room 200 100\n"
                              "floor yellow\n"
                              "area 20 20 40 40 green\n"
                              "line black 2 40 40 100 40 100 90\n"
                              "arc red 4 150 50 20 0 270     # three quarters, from +x round\n"
                              "area 150 65 10 10 blue        # over the arc\n"
                              "robot 30 80 0\n"
                              "sensor 3 color 0 0\n",
                              &world, &error),
             qPrintable(error));
    QCOMPARE(world.room.colourAt(point), colour);

    // And through the robot's sensor, put over the point.
    RobotDesign design = world.robot;
    // The sensor is mounted at 0 0, so the robot's position is also the sensor's. Building a Robot
    // takes no room, so the point need not leave space for the body.
    design.position = point;
    const Robot robot(design);
    QCOMPARE(robot.colour(design.sensors.first(), world.room), colour);
}

void TestWorld::reflectionBlendsAtAnEdge()
{
    Room room;
    room.setSize(100, 100);
    Room::Paint line;
    line.shape = Room::Paint::Line;
    line.colour = Room::Black;
    line.width = 4;
    // At 4 cm wide the line covers y = 48 to 52. The three readings are thus taken well off it, on
    // its middle and exactly on its edge, where the spot is half black and half white.
    line.points = QPolygonF(QVector<QPointF>{{10, 50}, {90, 50}});
    room.addPaint(line);
    const double white = room.reflectionAt(QPointF(50, 20), Robot::SpotRadius);
    const double black = room.reflectionAt(QPointF(50, 50), Robot::SpotRadius);
    const double edge = room.reflectionAt(QPointF(50, 52), Robot::SpotRadius);
    // No floor colour was set, so this also fixes white as a room's default.
    QCOMPARE(white, Room::reflection(Room::White));
    QCOMPARE(black, Room::reflection(Room::Black));
    // Asks for a real mixture, at least 10 away from both pure readings, without tying the test to
    // an exact blend.
    QVERIFY(edge > black + 10 && edge < white - 10);
}

void TestWorld::distanceToTheLine()
{
    WorldDescription world;
    QString error;
    QVERIFY2(WorldFile::load(QStringLiteral("track"), &world, &error), qPrintable(error));
    // The track's lower straight runs along y = 25 from x 55 to 115, its
    // right half circle round (115, 55) at radius 30.
    QCOMPARE(world.room.distanceToLine(QPointF(80, 25), Room::Black), 0.0);
    // The distance is to the line's centre, not to the edge of its paint: 31 - 25 = 6.
    QCOMPARE(world.room.distanceToLine(QPointF(80, 31), Room::Black), 6.0);
    // The point is 20 cm from the half circle's centre, so 10 cm inside its radius of 30. The
    // distance is positive on the inner side too.
    QVERIFY(std::abs(world.room.distanceToLine(QPointF(115 + 20, 55), Room::Black) - 10) < 1e-9);
    // The track has no red line, and the answer for a missing colour is infinity, which callers
    // must expect.
    QVERIFY(std::isinf(world.room.distanceToLine(QPointF(80, 25), Room::Red)));
}

void TestWorld::worldFileErrors_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    const QByteArray ok = "room 100 100\nrobot 50 50\n";
    QTest::newRow("no room") << QByteArray("robot 10 10\n") << "no room";
    QTest::newRow("no robot") << QByteArray("room 100 100\n") << "no robot";
    QTest::newRow("unknown statement") << ok + "tree 3 4\n"
                                       << "line 3: unknown statement 'tree'";
    QTest::newRow("not a number") << ok + "box 10 ten 5 5\n"
                                  << "line 3: 'ten' is not a number";
    // Infinity is refused in the same words as text that is no number, so it never gets into the
    // geometry.
    QTest::newRow("not finite") << ok + "wall 0 0 inf 5\n"
                                << "line 3: 'inf' is not a number";
    QTest::newRow("empty box") << ok + "box 10 10 0 5\n"
                               << "line 3: the width must be more than 0";
    QTest::newRow("two rooms") << ok + "room 10 10\n"
                               << "line 3: there is one room line";
    QTest::newRow("unknown colour") << ok + "floor pink\n"
                                    << "line 3: usage: floor COLOUR";
    QTest::newRow("a line of one point") << ok + "line black 2 10 10\n"
                                         << "line 3: usage: line";
    QTest::newRow("one motor twice") << ok + "motors B B\n"
                                     << "line 3: usage: motors";
    QTest::newRow("a motor port E") << ok + "motors B E\n"
                                    << "line 3: usage: motors";
    QTest::newRow("a sensor port 5") << ok + "sensor 5 touch 0 0\n"
                                     << "line 3: a sensor's port is 1 to 4";
    QTest::newRow("two sensors on a port") << ok + "sensor 1 touch 9 0\nsensor 1 ultrasonic 8 0\n"
                                           << "line 4: port 1 has a sensor already";
    QTest::newRow("an unknown sensor") << ok + "sensor 1 gyro 0 0\n"
                                       << "line 3: unknown sensor kind 'gyro'";
    QTest::newRow("a beam too wide") << ok + "sensor 1 ultrasonic 8 0 0 150\n"
                                     << "line 3: the beam is 0 to 120";
    QTest::newRow("the robot in a box")
        << QByteArray("room 100 100\nbox 40 40 20 20\nrobot 50 50\n") << "does not fit there";
    QTest::newRow("the robot outside the room")
        << QByteArray("room 100 100\nrobot 150 50\n") << "does not fit there";
    // The robot's centre is clear of the wall, but its body reaches across x = 55: the whole
    // outline has to fit, not just the position.
    QTest::newRow("the robot across a wall")
        << QByteArray("room 100 100\nwall 55 0 55 100\nrobot 50 50\n") << "does not fit there";
}

void TestWorld::worldFileErrors()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    WorldDescription world;
    // Marks the output before parsing. When parse fails the mark must still be there, so a caller
    // keeps the name it had.
    world.name = QStringLiteral("untouched");
    QString message;
    QVERIFY(!WorldFile::parse(text, &world, &message));
    // The rows hold only a part of the message, so the wording around it may change freely.
    QVERIFY2(message.contains(error), qPrintable(message));
    QCOMPARE(world.name, QStringLiteral("untouched"));
}

void TestWorld::worldFileStatements()
{
    WorldDescription world;
    QString error;
    QVERIFY2(WorldFile::parse("# a comment line\n"
                              "name  Lab   room 2   \n"
                              "room 300 200   # with a comment\n"
                              "\n"
                              "robot 40 60 90\n"
                              "motors A D reversed\n"
                              "wheels 4.3 15\n"
                              "rpm 240\n"
                              "lag 0.05\n"
                              "body 9 9 14\n"
                              "sensor 4 touch 12 0 0 10\n"
                              "sensor 2 ultrasonic 9 -3 45 30\n",
                              &world, &error),
             qPrintable(error));
    // Runs of blanks inside a name shrink to one and those at its ends are dropped.
    QCOMPARE(world.name, QStringLiteral("Lab room 2"));
    QCOMPARE(world.room.bounds(), QRectF(0, 0, 300, 200));
    // No wall statement was given: these four are the room's own sides.
    QCOMPARE(world.room.walls().size(), 4);
    const RobotDesign &robot = world.robot;
    QCOMPARE(robot.position, QPointF(40, 60));
    QCOMPARE(robot.heading, 90.0);
    // Motor ports are counted from 0, so A is 0 and D is 3. Sensor ports too: port 4 in the file
    // is stored as 3.
    QCOMPARE(robot.leftMotor, 0);
    QCOMPARE(robot.rightMotor, 3);
    QVERIFY(robot.reversed);
    QCOMPARE(robot.wheelDiameter, 4.3);
    QCOMPARE(robot.track, 15.0);
    QCOMPARE(robot.rpm, 240.0);
    QCOMPARE(robot.lag, 0.05);
    QCOMPARE(robot.width, 14.0);
    QCOMPARE(robot.sensors.size(), 2);
    // Sensors keep the order of the file and are not sorted by port, which is why port 4 comes
    // before port 2.
    QCOMPARE(robot.sensors.at(0).port, 3);
    QCOMPARE(robot.sensors.at(0).kind, SensorMount::Touch);
    QCOMPARE(robot.sensors.at(0).size, 10.0);
    QCOMPARE(robot.sensors.at(1).at, QPointF(9, -3));
    QCOMPARE(robot.sensors.at(1).direction, 45.0);
    QCOMPARE(robot.sensors.at(1).size, 30.0);
}

void TestWorld::builtInWorldsLoad()
{
    // Takes the names from the reader itself, so a world added there is tested without a change
    // here.
    for (const QString &name : WorldFile::builtInNames()) {
        WorldDescription world;
        QString error;
        QVERIFY2(WorldFile::load(name, &world, &error), qPrintable(error));
        QVERIFY(!world.name.isEmpty());
        QVERIFY(!world.robot.sensors.isEmpty());
        const Robot robot(world.robot);
        // Checks the loaded pose with the robot's own outline, apart from the fit check the reader
        // makes.
        QVERIFY(!world.room.blocks(robot.outline()));
    }
    WorldDescription world;
    QString error;
    QVERIFY(!WorldFile::load(QStringLiteral("/nonexistent/room.world"), &world, &error));
    // The message for a world that cannot be found lists the built-in names, in this order; adding
    // or renaming one may need a change here.
    QVERIFY2(error.contains(QStringLiteral("arena, track, maze")), qPrintable(error));
}

void TestWorld::documentedWorldLoads()
{
    // The small world docs/simulator.md shows is a world file as it stands.
    QFile page(QStringLiteral(EV3_SOURCE_DIR "/docs/simulator.md"));
    QVERIFY(page.open(QIODevice::ReadOnly));
    const QByteArray text = page.readAll();
    // Looks for the fence directly followed by the world's first comment, so other code blocks on
    // the page are passed over. Changing that comment in the page breaks the test.
    const int start = text.indexOf("```\n# A corridor");
    QVERIFY(start >= 0);
    // Starts behind the three backquotes of the opening fence, otherwise the search would find
    // that fence again.
    const int end = text.indexOf("```", start + 3);
    QVERIFY(end > start);
    WorldDescription world;
    QString error;
    // The opening fence and its newline are 4 bytes, so the text begins at start + 4 and is end -
    // start - 4 bytes long.
    QVERIFY2(WorldFile::parse(text.mid(start + 4, end - start - 4), &world, &error),
             qPrintable(error));
    QCOMPARE(world.name, QStringLiteral("Corridor"));
    QCOMPARE(world.robot.sensors.size(), 2);
    const Robot robot(world.robot);
    // 157 cm, compared without the 1 cm allowance of the geometry test, so a change to the figures
    // in the page has to be made here as well.
    QCOMPARE(robot.distance(world.robot.sensors.at(0), world.room), 185.0 - 28);
}

// No application object is created, so a test added here cannot rely on one. The moc file is
// included below because the Q_OBJECT class is defined in this source and not in a header.
QTEST_APPLESS_MAIN(TestWorld)
#include "tst_world.moc"
