#pragma once

#include "robot.h"
#include "worldoptions.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPolygonF>
#include <QTimer>
#include <QVector>

class BrickState;
class EventLog;
struct WorldCommand;

// The room and the robot in it, in real time: a timer on the event loop
// moves the robot in steps of at most StepMs as the brick's output ports
// drive its wheels, the robot's sensors answer the brick's reads of their
// ports, and pose events tell where it is.
class World : public QObject
{
    Q_OBJECT
public:
    World(const WorldOptions &options, BrickState *state, EventLog *log, QObject *parent = nullptr);

    // Plugs the robot's sensors into the brick's ports and starts the clock.
    void start();
    // The last pose and the picture, when the simulator stops.
    void finish();

    // A world control line; an error text, or empty.
    QString execute(const WorldCommand &command);
    // A control line set the port: its value is the line's from now on.
    void releasePort(int port);
    // What a read of the port in the mode gets, where the world measures it.
    bool reading(int port, int mode, float *value) const;

    const QString &name() const { return m_options.description.name; }
    const Room &room() const { return m_options.description.room; }
    const Robot &robot() const { return m_robot; }
    // The robot's path: one polyline for each time it was put down.
    const QVector<QPolygonF> &trail() const { return m_trail; }
    double seconds() const; // since the world started
    // The value a sensor reads in its main mode (cm, colour code, pressed),
    // and whether the world measures its port.
    float primaryReading(const SensorMount &sensor) const;
    bool measures(int port) const { return !m_released[port]; }

    bool writePicture(const QString &file, QString *error) const;

    static constexpr int StepMs = 5;

Q_SIGNALS:
    // The robot moved, or something it shows changed.
    void changed();

private:
    void tick();
    void step(double seconds);
    void plugSensor(const SensorMount &sensor);
    MotorInput motor(int port) const;
    bool driven() const; // a wheel is asked to turn
    void logPose(bool force);
    void addTrailPoint(bool newSegment);
    void writeSnapshot();

    WorldOptions m_options;
    BrickState *m_state;
    EventLog *m_log;
    Robot m_robot;
    QTimer m_clock;
    QElapsedTimer m_elapsed;
    qint64 m_lastNs = 0;
    QTimer m_snapshotTimer;

    bool m_released[4] = {};
    bool m_pressed[4] = {};
    int m_bumps[4] = {};
    bool m_wasMoving = false;
    bool m_wasBlocked = false;
    qint64 m_lastPoseMs = -1;

    QVector<QPolygonF> m_trail;
    int m_trailPoints = 0;
    static constexpr int MaxTrailPoints = 50000;
    static constexpr double TrailSpacing = 0.5; // cm
};
