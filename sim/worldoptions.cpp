/*
 * Puts the world options on the command line, checks them into WorldOptions and picks the Qt
 * application class to run under. createApplication works on the raw argv because
 * QCommandLineParser::process needs an application object to exist. The other two functions work
 * through the parser: addWorldOptions declares the options, and readWorldOptions can take their
 * values once the arguments have been parsed. They share only the option names, which have to
 * agree in all three places.
 */
#include "worldoptions.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QGuiApplication>

#include <cstdio>
#include <cstring>

const char worldControlHelp[] = R"(
With --world, these lines too:
  pose                Print the robot's pose and its sensors' readings now.
  place <x> <y> [heading]
                      Put the robot down there (cm; degrees, 0 along x,
                      counter-clockwise), its wheels still; its trail breaks.
  world-sensor <port 1-4>
                      The world measures the port again (a "sensor" line
                      for the port takes it over until then).
  snapshot [FILE.png] Write the picture now (to --snapshot's file unless
                      given).
  clear-trail         Forget the trail drawn so far.
Events of the world: pose (x, y, heading, speed, turn, moving, blocked and
the sensors' readings: every --pose-interval ms while the robot moves, when
it comes to rest and on the "pose" line), collision, snapshot.
)";

namespace {

// Matches the option as a whole word or with "=": "--world" and "--world=arena" count, "--worlds"
// does not. Reading argv[i][length] stays inside the string, since equal first characters mean it
// is at least that long.
bool argumentGiven(int argc, char **argv, const char *option)
{
    const size_t length = std::strlen(option);
    for (int i = 1; i < argc; ++i) {
        // What follows a bare "--" is positional, even when it looks like an option.
        if (std::strcmp(argv[i], "--") == 0)
            return false;
        if (std::strncmp(argv[i], option, length) == 0
            && (argv[i][length] == '\0' || argv[i][length] == '='))
            return true;
    }
    return false;
}

} // namespace

void addWorldOptions(QCommandLineParser *parser)
{
    parser->addOptions({
        {QStringLiteral("world"),
         QStringLiteral("Drive a robot in a room: a built-in world (%1) or a world file. Its "
                        "motors follow the brick's outputs, its sensors answer the reads.")
             .arg(WorldFile::builtInNames().join(QStringLiteral(", "))),
         QStringLiteral("NAME|FILE")},
        {QStringLiteral("view"),
         QStringLiteral("Open a window with the room seen from above, the robot, its sensors' "
                        "beams and its trail (needs --world and a display).")},
        {QStringLiteral("snapshot"),
         QStringLiteral("Write that picture as a PNG when the simulator stops (needs --world)."),
         QStringLiteral("FILE.png")},
        {QStringLiteral("snapshot-every"),
         QStringLiteral("Write the picture every SECONDS too (default 0: at the end only)."),
         QStringLiteral("SECONDS")},
        {QStringLiteral("pose-interval"),
         QStringLiteral("Milliseconds between pose events while the robot moves (default 200; "
                        "0: only on the \"pose\" line and when it comes to rest)."),
         QStringLiteral("MS")},
    });
}

bool readWorldOptions(const QCommandLineParser &parser, WorldOptions *options, QString *error)
{
    const bool world = parser.isSet(QStringLiteral("world"));
    // The first of these in list order is the one reported: --view and --snapshot without --world
    // give "--view needs --world".
    for (const char *needsWorld : {"view", "snapshot", "snapshot-every", "pose-interval"}) {
        if (!world && parser.isSet(QLatin1String(needsWorld))) {
            *error = QStringLiteral("--%1 needs --world").arg(QLatin1String(needsWorld));
            return false;
        }
    }
    if (!world)
        return true;

    // From here on a failure leaves options partly filled, so the caller must not use them after
    // false.
    options->world = parser.value(QStringLiteral("world"));
    if (!WorldFile::load(options->world, &options->description, error))
        return false;
    options->view = parser.isSet(QStringLiteral("view"));
    options->snapshot = parser.value(QStringLiteral("snapshot"));
    if (parser.isSet(QStringLiteral("snapshot-every"))) {
        bool ok = false;
        const int seconds = parser.value(QStringLiteral("snapshot-every")).toInt(&ok);
        // toInt gives 0 for text such as "abc", so only ok tells it from a real 0. The upper limit
        // is one day, which still fits an int in milliseconds.
        if (!ok || seconds < 0 || seconds > 86400) {
            *error = QStringLiteral("--snapshot-every needs a number of seconds");
            return false;
        }
        // This holds for an interval of 0 too.
        if (options->snapshot.isEmpty()) {
            *error = QStringLiteral("--snapshot-every needs --snapshot FILE.png");
            return false;
        }
        options->snapshotEverySeconds = seconds;
    }
    if (parser.isSet(QStringLiteral("pose-interval"))) {
        bool ok = false;
        const int ms = parser.value(QStringLiteral("pose-interval")).toInt(&ok);
        if (!ok || ms < 0) {
            *error = QStringLiteral("--pose-interval needs a number of milliseconds");
            return false;
        }
        options->poseIntervalMs = ms;
    }
    return true;
}

// The caller owns the returned application. Qt keeps the reference to argc and the argv pointer,
// so both must outlive it. --view is tested first because with --world it needs widgets, not just
// the GUI class.
QCoreApplication *createApplication(int &argc, char **argv)
{
    if (argumentGiven(argc, argv, "--view")) {
        // QApplication ends the process when it can't reach a display, so this has to come before
        // it. A platform named in QT_QPA_PLATFORM passes without either display variable.
        if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
            && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            std::fputs("ev3-sim: --view needs a display (DISPLAY and WAYLAND_DISPLAY are unset); "
                       "--snapshot FILE.png writes the picture instead\n",
                       stderr);
            return nullptr;
        }
        return new QApplication(argc, argv);
    }
    if (argumentGiven(argc, argv, "--world")) {
        // A picture of the world, at the end or on a "snapshot" line, needs
        // no screen.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // The constructor loads the platform plugin, so the variable must be set by now; a value
        // from the user's environment is kept.
        return new QGuiApplication(argc, argv);
    }
    return new QCoreApplication(argc, argv);
}
