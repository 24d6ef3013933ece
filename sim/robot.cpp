/*
 * Moves a two-wheeled robot through a room and works out what its sensors read there. The
 * constructor reduces the design to one convex outline in the robot's own frame. step() turns the
 * motors' inputs into wheel speeds and those into an arc, then commits as much of it as the room
 * leaves free; the sensor methods read the pose that step() or place() last set. Headings are kept
 * in radians, while the design's angles are in degrees and are converted on use.
 */
#include "robot.h"

#include <QtMath>

#include <cmath>

namespace {

QPointF rotated(const QPointF &p, double angle)
{
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    return {p.x() * c - p.y() * s, p.x() * s + p.y() * c};
}

// Where a wheel's motor heads: the brick's power (or speed) at its polarity,
// and at rest when stopped.
double targetRpm(const MotorInput &input, double maxRpm)
{
    if (!input.running)
        return 0;
    // Power 50 at polarity -1 and 170 rpm at full power gives -85.
    return maxRpm * input.value / 100.0 * input.polarity;
}

} // namespace

Robot::Robot(const RobotDesign &design)
    : m_design(design)
{
    QVector<QPointF> points{{design.front, design.width / 2},
                            {design.front, -design.width / 2},
                            {-design.rear, -design.width / 2},
                            {-design.rear, design.width / 2}};
    // What is mounted outside the body belongs to it: the robot stops when
    // its bumper or its ultrasonic sensor meets a wall.
    for (const SensorMount &sensor : design.sensors) {
        if (sensor.kind == SensorMount::Ultrasonic) {
            points.append(sensor.at);
        } else if (sensor.kind == SensorMount::Touch) {
            // The bumper's two ends: one of size 6 that faces straight ahead reaches 3 cm to the
            // left and right of its mount.
            const QPointF across
                = rotated(QPointF(0, sensor.size / 2), qDegreesToRadians(sensor.direction));
            points.append(sensor.at + across);
            points.append(sensor.at - across);
        }
    }
    m_localOutline = geometry::convexHull(points);
    place(design.position, qDegreesToRadians(design.heading));
}

void Robot::place(const QPointF &position, double heading)
{
    m_position = position;
    // Keeps the heading within half a turn either way: 270 degrees becomes -90.
    m_heading = std::remainder(heading, 2 * M_PI);
    m_rpm[0] = m_rpm[1] = 0;
    m_blocked = false;
}

double Robot::wheelSpeed(double rpm) const
{
    // Turns per second times the circumference: 170 rpm on a 5.6 cm wheel is about 49.8 cm/s.
    const double speed = rpm / 60.0 * M_PI * m_design.wheelDiameter;
    return m_design.reversed ? -speed : speed;
}

void Robot::step(double dt, const MotorInput &left, const MotorInput &right, const Room &room)
{
    if (dt <= 0)
        return;
    const MotorInput *inputs[2] = {&left, &right};
    double mean[2];
    for (int side = 0; side < 2; ++side) {
        const MotorInput &input = *inputs[side];
        const double target = targetRpm(input, m_design.rpm);
        // With lag 0.1 s, a wheel at rest aimed at 170 rpm reaches about 107 after 0.1 s, however
        // that time is divided into steps. A lag of zero jumps to the target and avoids the
        // division.
        const double lag = input.running ? m_design.lag : input.brake ? BrakeLag : CoastLag;
        const double before = m_rpm[side];
        // A first-order lag, solved exactly for the step.
        m_rpm[side] = lag > 0 ? target + (before - target) * std::exp(-dt / lag) : target;
        // Friction holds a wheel that has all but stopped.
        if (target == 0 && std::abs(m_rpm[side]) < StillRpm)
            m_rpm[side] = 0;
        // The step is driven at the average of its first and last speed, so speeding up and
        // slowing down both count in the distance.
        mean[side] = (before + m_rpm[side]) / 2;
    }

    const double vLeft = wheelSpeed(mean[0]);
    const double vRight = wheelSpeed(mean[1]);
    const double v = (vLeft + vRight) / 2;
    // Rim speeds of 10 and 22 cm/s on a 12 cm track give a turn of 1 radian per second at 16 cm/s,
    // an arc of radius 16 cm.
    const double w = (vRight - vLeft) / m_design.track;
    const double turn = w * dt;
    QPointF moved;
    // Driving straight has no finite radius; v / w would divide by zero or lose precision.
    if (std::abs(turn) < 1e-9) {
        moved = v * dt * QPointF(std::cos(m_heading), std::sin(m_heading));
    } else {
        // Along the arc the wheels drive.
        const double r = v / w;
        moved = QPointF(r * (std::sin(m_heading + turn) - std::sin(m_heading)),
                        -r * (std::cos(m_heading + turn) - std::cos(m_heading)));
    }

    if (!room.blocks(outlineAt(m_position + moved, m_heading + turn))) {
        m_position += moved;
        m_heading = std::remainder(m_heading + turn, 2 * M_PI);
        m_blocked = false;
        return;
    }
    // Something is in the way: go as far as the body fits, to a few
    // micrometres, and stall there.
    double free = 0, hit = 1;
    // Each pass halves the gap between a share of the step that fits and one that does not; 14
    // passes leave 1/16384 of the step. If no tried share fits, free stays 0 and the robot keeps
    // its pose.
    for (int i = 0; i < 14; ++i) {
        const double mid = (free + hit) / 2;
        if (room.blocks(outlineAt(m_position + mid * moved, m_heading + mid * turn)))
            hit = mid;
        else
            free = mid;
    }
    m_position += free * moved;
    m_heading = std::remainder(m_heading + free * turn, 2 * M_PI);
    // The wheels keep the same share of their speed, so a robot that cannot move at all comes to
    // rest and the next step builds up from there.
    m_rpm[0] *= free;
    m_rpm[1] *= free;
    m_blocked = true;
}

bool Robot::isMoving() const
{
    // Comparing with exact zero works because step() sets a slow undriven wheel to 0 instead of
    // letting it decay for ever.
    return m_rpm[0] != 0 || m_rpm[1] != 0;
}

double Robot::speed() const
{
    return (wheelSpeed(m_rpm[0]) + wheelSpeed(m_rpm[1])) / 2;
}

double Robot::turnRate() const
{
    return (wheelSpeed(m_rpm[1]) - wheelSpeed(m_rpm[0])) / m_design.track;
}

QPointF Robot::toRoom(const QPointF &local) const
{
    return m_position + rotated(local, m_heading);
}

QPolygonF Robot::outlineAt(const QPointF &position, double heading) const
{
    QPolygonF outline;
    outline.reserve(m_localOutline.size());
    for (const QPointF &p : m_localOutline)
        outline.append(position + rotated(p, heading));
    return outline;
}

double Robot::facing(const SensorMount &sensor) const
{
    return m_heading + qDegreesToRadians(sensor.direction);
}

QLineF Robot::bumper(const SensorMount &sensor) const
{
    const QPointF centre = toRoom(sensor.at);
    const QPointF across = rotated(QPointF(0, sensor.size / 2), facing(sensor));
    return QLineF(centre + across, centre - across);
}

double Robot::distance(const SensorMount &sensor, const Room &room) const
{
    const double nearest
        = room.nearestInBeam(toRoom(sensor.at), facing(sensor), qDegreesToRadians(sensor.size / 2));
    // Negated so that NaN, which fails every comparison, gives NoEcho as infinity does.
    if (!(nearest <= UltrasonicRange))
        return NoEcho;
    // The sensor reports tenths of a centimetre.
    return std::round(nearest * 10) / 10;
}

int Robot::colour(const SensorMount &sensor, const Room &room) const
{
    return room.colourAt(toRoom(sensor.at));
}

double Robot::reflected(const SensorMount &sensor, const Room &room) const
{
    return room.reflectionAt(toRoom(sensor.at), SpotRadius);
}

bool Robot::pressed(const SensorMount &sensor, const Room &room) const
{
    // step() halts the outline just short of a wall, so the bumper needs this gap to count as
    // touching.
    return room.clearance(bumper(sensor)) <= TouchGap;
}
