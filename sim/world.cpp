/*
 * Moves a robot through a room in real time and lets the brick sense the result. A timer tick
 * measures the time since the last one, cuts it into short steps and feeds the brick's motor
 * outputs to the robot model; trail, bump counts and collision events follow from the steps.
 * Sensor reads are answered on demand from where the robot stands at that moment. The timer sleeps
 * while nothing drives or moves, and the brick's output signal wakes it. start() has to run first,
 * as it starts the time base that ticks and pose events share.
 */
#include "world.h"

#include "brickstate.h"
#include "eventlog.h"
#include "worldcontrol.h"
#include "worldpainter.h"

#include <QGuiApplication>
#include <QImage>
#include <QJsonObject>
#include <QSaveFile>
#include <QtMath>

#include <cmath>

namespace {

double tenths(double value)
{
    return std::round(value * 10) / 10;
}

// Gives a heading as 0 up to 360 degrees for the log: adding a full turn first makes -90 come out
// as 270. That one turn covers angles down to -360.
double degrees(double radians)
{
    const double d = tenths(std::fmod(qRadiansToDegrees(radians) + 360.0, 360.0));
    // Rounding can lift 359.97 to 360.0, which is the same heading as 0.
    return d >= 360.0 ? 0.0 : d;
}

// What the brick says it has on the port, as GET_TYPEMODE answers it.
const char *kindName(SensorMount::Kind kind)
{
    switch (kind) {
    case SensorMount::Ultrasonic:
        return "ultrasonic";
    case SensorMount::Colour:
        return "color";
    case SensorMount::Touch:
        return "touch";
    }
    return "none";
}

} // namespace

World::World(const WorldOptions &options, BrickState *state, EventLog *log, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_state(state)
    , m_log(log)
    , m_robot(options.description.robot)
{
    m_clock.setTimerType(Qt::PreciseTimer);
    m_clock.setInterval(StepMs);
    connect(&m_clock, &QTimer::timeout, this, &World::tick);
    // The clock sleeps while nothing moves; a motor command wakes it.
    connect(state, &BrickState::outputsChanged, this, [this] {
        if (!m_clock.isActive() && driven()) {
            // Time asleep must not count as driving: without a fresh m_lastNs the first tick after
            // a long rest would move the robot by up to half a second at once.
            m_lastNs = m_elapsed.nsecsElapsed();
            m_clock.start();
        }
    });
    state->setSensorSource(
        [this](int port, int mode, float *value) { return reading(port, mode, value); });
    connect(&m_snapshotTimer, &QTimer::timeout, this, &World::writeSnapshot);
}

void World::start()
{
    for (const SensorMount &sensor : m_robot.design().sensors)
        plugSensor(sensor);
    m_elapsed.start();
    addTrailPoint(true);
    logPose(true);
    if (m_options.snapshotEverySeconds > 0)
        m_snapshotTimer.start(m_options.snapshotEverySeconds * 1000);
}

void World::finish()
{
    // One last tick brings the robot up to the present, so the final pose and picture do not lag
    // behind the motors.
    if (m_clock.isActive()) {
        tick();
        m_clock.stop();
    }
    m_snapshotTimer.stop();
    logPose(true);
    if (!m_options.snapshot.isEmpty())
        writeSnapshot();
}

void World::plugSensor(const SensorMount &sensor)
{
    int type = 126;
    QString kind;
    BrickState::sensorKind(QLatin1String(kindName(sensor.kind)), &type, &kind);
    m_state->plug(sensor.port, type, kind);
}

MotorInput World::motor(int port) const
{
    const BrickState::Output &output = m_state->output(port);
    MotorInput input;
    // A port with no motor plugged in turns no wheel.
    if (output.type == 126)
        return input;
    input.running = output.running;
    input.brake = output.brake;
    input.value = output.value;
    input.polarity = output.polarity;
    return input;
}

bool World::driven() const
{
    const MotorInput left = motor(m_robot.design().leftMotor);
    const MotorInput right = motor(m_robot.design().rightMotor);
    return (left.running && left.value != 0) || (right.running && right.value != 0);
}

void World::tick()
{
    const qint64 now = m_elapsed.nsecsElapsed();
    // A simulator held up (stopped, or starved of CPU) does not make up for
    // more than half a second at once.
    const double elapsed = qMin((now - m_lastNs) / 1e9, 0.5);
    // Taken from the clock and not from the capped time: what goes beyond the half second is
    // dropped, not made up in later ticks.
    m_lastNs = now;
    // 12 ms give 3 steps of 4 ms, and the full half second gives 100 of 5 ms. At least one step
    // runs, even with no time elapsed.
    const int steps = qMax(1, qCeil(elapsed * 1000 / StepMs));
    for (int i = 0; i < steps; ++i)
        step(elapsed / steps);
    logPose(false);
    Q_EMIT changed();
    // The robot may still roll after its motors stop, so both must be at rest. logPose() has run
    // by now and has reported the standstill.
    if (!driven() && !m_robot.isMoving())
        m_clock.stop();
}

void World::step(double seconds)
{
    const RobotDesign &design = m_robot.design();
    m_robot.step(seconds, motor(design.leftMotor), motor(design.rightMotor), room());
    for (const SensorMount &sensor : design.sensors) {
        if (sensor.kind != SensorMount::Touch)
            continue;
        const bool pressed = m_robot.pressed(sensor, room());
        // Counts the change to pressed, not the steps it lasts: released, pressed, pressed,
        // released, pressed makes two bumps.
        if (pressed && !m_pressed[sensor.port])
            ++m_bumps[sensor.port];
        m_pressed[sensor.port] = pressed;
    }
    // One event for each contact: a robot that keeps pushing against a wall stays blocked and logs
    // nothing more until it has come free or been placed anew.
    if (m_robot.isBlocked() && !m_wasBlocked) {
        const QPointF at = m_robot.position();
        m_log->write(QStringLiteral("collision"),
                     {{QStringLiteral("x"), tenths(at.x())},
                      {QStringLiteral("y"), tenths(at.y())},
                      {QStringLiteral("heading"), degrees(m_robot.heading())}});
    }
    m_wasBlocked = m_robot.isBlocked();
    addTrailPoint(false);
}

double World::seconds() const
{
    return m_elapsed.isValid() ? m_elapsed.elapsed() / 1000.0 : 0.0;
}

float World::primaryReading(const SensorMount &sensor) const
{
    switch (sensor.kind) {
    case SensorMount::Ultrasonic:
        return float(m_robot.distance(sensor, room()));
    case SensorMount::Colour:
        return float(m_robot.colour(sensor, room()));
    case SensorMount::Touch:
        return m_robot.pressed(sensor, room()) ? 1.0f : 0.0f;
    }
    return 0;
}

// False leaves *value untouched and means the world has no say on this port: out of range,
// released to a control line, or without a sensor.
bool World::reading(int port, int mode, float *value) const
{
    if (port < 0 || port > 3 || m_released[port])
        return false;
    for (const SensorMount &sensor : m_robot.design().sensors) {
        if (sensor.port != port)
            continue;
        switch (sensor.kind) {
        case SensorMount::Ultrasonic: {
            const double cm = m_robot.distance(sensor, room());
            // 50.8 cm read as 20.0 inches; 300 cm would be 118.1 and is held at 100, the value
            // that no echo gives too.
            if (mode == 1) // inches, up to 100
                *value = float(cm >= Robot::NoEcho ? 100.0 : qMin(100.0, tenths(cm / 2.54)));
            else if (mode == 2) // listening: no other ultrasonic sensor here
                *value = 0;
            else
                *value = float(cm);
            return true;
        }
        case SensorMount::Colour:
            if (mode == 0) // reflected light, percent
                *value = float(std::round(m_robot.reflected(sensor, room())));
            else if (mode == 1) // ambient light: a room's dim light
                *value = 10;
            else // the colour code
                *value = float(m_robot.colour(sensor, room()));
            return true;
        // Mode 1 is the running bump count from step(), which reading does not reset; other modes
        // tell whether it is pressed now.
        case SensorMount::Touch:
            *value = mode == 1 ? float(m_bumps[port]) : (m_robot.pressed(sensor, room()) ? 1 : 0);
            return true;
        }
    }
    return false;
}

void World::releasePort(int port)
{
    if (port >= 0 && port < 4)
        m_released[port] = true;
}

void World::logPose(bool force)
{
    const qint64 now = m_elapsed.elapsed();
    const bool moving = m_robot.isMoving();
    // An interval of 0 turns the regular poses off; forced ones and the one at standstill still
    // come.
    const bool due = moving && m_options.poseIntervalMs > 0
        && (m_lastPoseMs < 0 || now - m_lastPoseMs >= m_options.poseIntervalMs);
    // With a pose at 200 ms and an interval of 100, a stop at 250 ms is logged at once, so the log
    // shows where the robot came to rest.
    const bool cameToRest = m_wasMoving && !moving;
    m_wasMoving = moving;
    if (!force && !due && !cameToRest)
        return;
    m_lastPoseMs = now;
    QJsonObject sensors;
    for (const SensorMount &sensor : m_robot.design().sensors) {
        if (measures(sensor.port))
            sensors.insert(QString::number(sensor.port + 1),
                           tenths(double(primaryReading(sensor))));
    }
    const QPointF at = m_robot.position();
    m_log->write(QStringLiteral("pose"),
                 {{QStringLiteral("x"), tenths(at.x())},
                  {QStringLiteral("y"), tenths(at.y())},
                  {QStringLiteral("heading"), degrees(m_robot.heading())},
                  {QStringLiteral("speed"), tenths(m_robot.speed())},
                  {QStringLiteral("turn"), tenths(qRadiansToDegrees(m_robot.turnRate()))},
                  {QStringLiteral("moving"), moving},
                  {QStringLiteral("blocked"), m_robot.isBlocked()},
                  {QStringLiteral("sensors"), sensors}});
}

void World::addTrailPoint(bool newSegment)
{
    const QPointF at = m_robot.position();
    // A new segment keeps the jump of a placed robot from being drawn as a path it drove.
    if (newSegment || m_trail.isEmpty()) {
        m_trail.append(QPolygonF(QVector<QPointF>{at}));
    } else if (geometry::distance(m_trail.last().last(), at) >= TrailSpacing) {
        m_trail.last().append(at);
    } else {
        return;
    }
    if (++m_trailPoints <= MaxTrailPoints)
        return;
    // A long run keeps its whole path at half the detail.
    m_trailPoints = 0;
    for (QPolygonF &segment : m_trail) {
        QPolygonF kept;
        // Every second point stays, and the last one too: 5 points leave 0, 2, 4, and 6 leave 0,
        // 2, 4, 5. The last must stay because the next distance is measured from it.
        for (int i = 0; i < segment.size(); i += 2)
            kept.append(segment.at(i));
        if (segment.size() % 2 == 0)
            kept.append(segment.last());
        segment = kept;
        m_trailPoints += segment.size();
    }
}

QString World::execute(const WorldCommand &command)
{
    switch (command.kind) {
    case WorldCommand::Pose:
        logPose(true);
        break;
    case WorldCommand::Place: {
        const QPointF before = m_robot.position();
        const double heading = m_robot.heading();
        // The outline follows from the robot's pose, so it is moved first, tested there and put
        // back if it does not fit.
        m_robot.place(command.position,
                      command.headingGiven ? qDegreesToRadians(command.heading) : heading);
        if (!room().bounds().contains(command.position) || room().blocks(m_robot.outline())) {
            m_robot.place(before, heading);
            return QStringLiteral("the robot does not fit at %1 %2")
                .arg(command.position.x())
                .arg(command.position.y());
        }
        // Contact at the old place is over, so being blocked at the new one logs a collision
        // again.
        m_wasBlocked = false;
        addTrailPoint(true);
        logPose(true);
        Q_EMIT changed();
        break;
    }
    case WorldCommand::WorldSensor:
        for (const SensorMount &sensor : m_robot.design().sensors) {
            if (sensor.port == command.port) {
                // Takes back releasePort() and plugs the sensor in again, as the control line may
                // have changed what the port holds.
                m_released[command.port] = false;
                plugSensor(sensor);
                return QString();
            }
        }
        return QStringLiteral("the robot has no sensor on port %1").arg(command.port + 1);
    case WorldCommand::Snapshot: {
        const QString file = command.file.isEmpty() ? m_options.snapshot : command.file;
        if (file.isEmpty())
            return QStringLiteral("no file: snapshot FILE.png, or start with --snapshot FILE.png");
        QString error;
        if (!writePicture(file, &error))
            return error;
        break;
    }
    case WorldCommand::ClearTrail:
        m_trail.clear();
        m_trailPoints = 0;
        addTrailPoint(true);
        Q_EMIT changed();
        break;
    }
    return QString();
}

void World::writeSnapshot()
{
    QString error;
    QJsonObject fields{{QStringLiteral("file"), m_options.snapshot}};
    const bool ok = writePicture(m_options.snapshot, &error);
    fields.insert(QStringLiteral("ok"), ok);
    if (!ok)
        fields.insert(QStringLiteral("error"), error);
    m_log->write(QStringLiteral("snapshot"), fields);
}

bool World::writePicture(const QString &file, QString *error) const
{
    // The cast fails under a plain QCoreApplication, which lacks what Qt needs to draw text.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        *error = QStringLiteral("no pictures without Qt's GUI");
        return false;
    }
    const QImage image = WorldPainter::picture(*this);
    // Written whole or not at all: a viewer never sees half a picture.
    QSaveFile out(file);
    // commit() runs only after a complete save; if an earlier step fails, QSaveFile drops its
    // temporary file and an existing picture stays.
    if (!out.open(QIODevice::WriteOnly) || !image.save(&out, "PNG") || !out.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(file, out.errorString());
        return false;
    }
    return true;
}
