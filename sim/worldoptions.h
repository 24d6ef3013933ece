#pragma once

#include "worldfile.h"

#include <QString>

class QCommandLineParser;
class QCoreApplication;

// What the command line says about the world the robot drives in; no world
// by default, a brick on a table.
struct WorldOptions
{
    QString world; // a built-in world's name or a world file; empty: none
    WorldDescription description; // as loaded from it
    bool view = false; // a window
    QString snapshot; // a PNG of the room and the trail, written at the end
    int snapshotEverySeconds = 0; // and as often as this; 0: at the end only
    int poseIntervalMs = 200; // a pose event this often while the robot moves

    bool isOn() const { return !world.isEmpty(); }
};

// The options --world, --view, --snapshot, --snapshot-every and
// --pose-interval, added to the simulator's parser and read from it.
void addWorldOptions(QCommandLineParser *parser);
// False with a message when a value is wrong or the world file is.
bool readWorldOptions(const QCommandLineParser &parser, WorldOptions *options, QString *error);

// The world's control lines, for --help.
extern const char worldControlHelp[];

// The application the arguments need: a window wants Qt's widgets, a world
// Qt's GUI for its pictures (offscreen), a brick alone only Qt's core. Null, with a
// message printed, when a window is asked for and there is no display.
QCoreApplication *createApplication(int &argc, char **argv);
