#pragma once

#include <QPointF>
#include <QString>

struct WorldCommand
{
    enum Kind { Pose, Place, WorldSensor, Snapshot, ClearTrail };
    Kind kind = Pose;
    QPointF position; // Place, cm
    double heading = 0; // Place, degrees
    bool headingGiven = false; // Place: keeps the robot's heading otherwise
    int port = 0; // WorldSensor: 0-3
    QString file; // Snapshot: empty for --snapshot's
};

// The control lines that steer the world (pose, place, world-sensor,
// snapshot, clear-trail), apart from the brick's own.
class WorldControl
{
public:
    enum Result { Ok, NotWorld, Error };
    static Result parse(const QString &line, WorldCommand *command, QString *error);
};
