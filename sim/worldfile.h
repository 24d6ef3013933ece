#pragma once

#include "robot.h"
#include "room.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// A room and the robot in it, as a world file describes them.
struct WorldDescription
{
    QString name; // the world's own name line, else the built-in's or the file's name
    Room room;
    RobotDesign robot;
};

// Reads world files: one statement a line ("room 180 120", "box 120 80 20 15",
// "sensor 1 ultrasonic 8 0"), '#' to the end of a line a comment.
// docs/simulator.md describes every statement.
class WorldFile
{
public:
    // False with "line N: what is wrong" in error.
    static bool parse(const QByteArray &text, WorldDescription *world, QString *error);
    // A built-in world by name ("arena"), or else a file.
    static bool load(const QString &nameOrPath, WorldDescription *world, QString *error);

    static QStringList builtInNames();
    // The text of a built-in world; empty when there is none of the name.
    static QByteArray builtInText(const QString &name);
};
