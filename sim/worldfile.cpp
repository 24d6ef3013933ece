/*
 * Reads a world description from text, either a built-in resource or a file. load() finds the
 * text, parse() cuts each line into words and hands them to a Parser, and the Parser fills in the
 * description one statement at a time. What needs the whole text, such as whether the robot fits
 * among the walls, is checked after the last line, so statements may come in any order. The
 * caller's description is replaced only when the text has passed; until then errors come back as
 * text.
 */
#include "worldfile.h"

#include <QFile>
#include <QFileInfo>
#include <QtMath>

#include <cmath>

// Resources must be initialised outside any namespace.
static void initWorlds()
{
    // Needed when the resources are linked in from a static library, where they do not register
    // themselves.
    Q_INIT_RESOURCE(worlds);
}

namespace {

constexpr double Largest = 100000; // cm: a kilometre of room is plenty

// Carries what one statement must know of the earlier ones, so a Parser serves one text. It writes
// straight into the description, which is left half filled after an error; parse() therefore gives
// it a local one.
class Parser
{
public:
    Parser(WorldDescription *world)
        : m_world(world)
    { }
    bool statement(const QStringList &words, QString *error);
    bool finish(QString *error);

private:
    bool numbers(const QStringList &words, int from, int count, QVector<double> *out,
                 QString *error) const;
    bool length(double value, const char *what, QString *error) const;
    static int outputPort(const QString &text);

    WorldDescription *m_world;
    bool m_room = false;
    bool m_robot = false;
    QVector<int> m_sensorPorts;
};

// Reads count words starting at index from; on success out holds exactly count values. value()
// gives an empty text past the end, so a missing word is an error and not a bad index. Signs are
// left alone: length() refuses what must be above 0.
bool Parser::numbers(const QStringList &words, int from, int count, QVector<double> *out,
                     QString *error) const
{
    out->clear();
    for (int i = from; i < from + count; ++i) {
        bool ok = false;
        const double value = words.value(i).toDouble(&ok);
        if (!ok || !std::isfinite(value) || std::abs(value) > Largest) {
            *error = QStringLiteral("'%1' is not a number of centimetres or degrees")
                         .arg(words.value(i));
            return false;
        }
        out->append(value);
    }
    return true;
}

bool Parser::length(double value, const char *what, QString *error) const
{
    if (value > 0)
        return true;
    *error = QStringLiteral("%1 must be more than 0").arg(QLatin1String(what));
    return false;
}

// Port letters in either case become 0 to 3: 'b' gives 1, 'E' gives 4 and so -1. The size is
// tested first, as an empty word has no first letter.
int Parser::outputPort(const QString &text)
{
    if (text.size() != 1)
        return -1;
    const int port = text.at(0).toUpper().unicode() - 'A';
    return port >= 0 && port < 4 ? port : -1;
}

// Expects at least one word. Of repeated lines, a second room and a second sensor on a port are
// refused; a repeated robot, motors or wheels line replaces the values of the earlier one.
bool Parser::statement(const QStringList &words, QString *error)
{
    const QString verb = words.constFirst().toLower();
    const int arguments = words.size() - 1;
    QVector<double> v;
    // Sets the message and returns false, so a branch can fail in one return.
    const auto usage = [error](const char *text) {
        *error = QStringLiteral("usage: %1").arg(QLatin1String(text));
        return false;
    };

    if (verb == QLatin1String("name")) {
        if (arguments < 1)
            return usage("name TEXT");
        // The words come from a simplified line, so runs of blanks in the name have become single
        // ones.
        m_world->name = words.mid(1).join(QLatin1Char(' '));
    } else if (verb == QLatin1String("room")) {
        if (arguments != 2)
            return usage("room WIDTH DEPTH");
        if (m_room) {
            *error = QStringLiteral("there is one room line");
            return false;
        }
        // length() may look at v[0] and v[1] only because numbers() has succeeded by then.
        if (!numbers(words, 1, 2, &v, error) || !length(v[0], "the width", error)
            || !length(v[1], "the depth", error))
            return false;
        m_world->room.setSize(v[0], v[1]);
        m_room = true;
    } else if (verb == QLatin1String("floor")) {
        const int colour = Room::colourNamed(words.value(1));
        if (arguments != 1 || colour < 0)
            return usage("floor COLOUR");
        m_world->room.setFloor(colour);
    } else if (verb == QLatin1String("wall")) {
        if (arguments != 4)
            return usage("wall X1 Y1 X2 Y2");
        if (!numbers(words, 1, 4, &v, error))
            return false;
        m_world->room.addWall(QLineF(v[0], v[1], v[2], v[3]));
    } else if (verb == QLatin1String("box")) {
        if (arguments != 4)
            return usage("box X Y WIDTH DEPTH");
        if (!numbers(words, 1, 4, &v, error) || !length(v[2], "the width", error)
            || !length(v[3], "the depth", error))
            return false;
        m_world->room.addBox(QRectF(v[0], v[1], v[2], v[3]));
    } else if (verb == QLatin1String("area")) {
        const int colour = Room::colourNamed(words.value(5));
        if (arguments != 5 || colour < 0)
            return usage("area X Y WIDTH DEPTH COLOUR");
        if (!numbers(words, 1, 4, &v, error) || !length(v[2], "the width", error)
            || !length(v[3], "the depth", error))
            return false;
        Room::Paint paint;
        paint.shape = Room::Paint::Area;
        paint.colour = colour;
        paint.area = QRectF(v[0], v[1], v[2], v[3]);
        m_world->room.addPaint(paint);
    } else if (verb == QLatin1String("line")) {
        const int colour = Room::colourNamed(words.value(1));
        // Colour and width take two arguments and each point two more, so the count is even and 6
        // is the least, for two points.
        if (arguments < 6 || arguments % 2 != 0 || colour < 0)
            return usage("line COLOUR WIDTH X1 Y1 X2 Y2 [X3 Y3 ...]");
        if (!numbers(words, 2, arguments - 1, &v, error) || !length(v[0], "the width", error))
            return false;
        Room::Paint paint;
        paint.shape = Room::Paint::Line;
        paint.colour = colour;
        paint.width = v[0];
        // v[0] is the width, so the points start at 1: with 7 numbers the pairs begin at 1, 3 and
        // 5.
        for (int i = 1; i + 1 < v.size(); i += 2)
            paint.points.append(QPointF(v[i], v[i + 1]));
        m_world->room.addPaint(paint);
    } else if (verb == QLatin1String("arc")) {
        const int colour = Room::colourNamed(words.value(1));
        if (arguments != 7 || colour < 0)
            return usage("arc COLOUR WIDTH X Y RADIUS FROM TO");
        if (!numbers(words, 2, 6, &v, error) || !length(v[0], "the width", error)
            || !length(v[3], "the radius", error))
            return false;
        Room::Paint paint;
        paint.shape = Room::Paint::Arc;
        paint.colour = colour;
        paint.width = v[0];
        paint.centre = QPointF(v[1], v[2]);
        paint.radius = v[3];
        paint.fromDegrees = v[4];
        // Counter-clockwise from FROM to TO; the same angle twice is a ring.
        double span = std::fmod(v[5] - v[4], 360.0);
        // fmod() keeps the sign, so 350 to 10 gives -340 and becomes 20. 0 to 360 gives 0 and
        // becomes a full 360. The span ends up above 0 and at most 360.
        if (span <= 0)
            span += 360.0;
        paint.spanDegrees = span;
        m_world->room.addPaint(paint);
    } else if (verb == QLatin1String("robot")) {
        if (arguments != 2 && arguments != 3)
            return usage("robot X Y [HEADING]");
        if (!numbers(words, 1, arguments, &v, error))
            return false;
        m_world->robot.position = QPointF(v[0], v[1]);
        m_world->robot.heading = arguments == 3 ? v[2] : 0;
        m_robot = true;
    } else if (verb == QLatin1String("motors")) {
        const int left = outputPort(words.value(1));
        const int right = outputPort(words.value(2));
        // The two wheels need a port each. words.at(3) is reached only when there is a third
        // argument.
        if ((arguments != 2 && arguments != 3) || left < 0 || right < 0 || left == right
            || (arguments == 3 && words.at(3).toLower() != QLatin1String("reversed")))
            return usage("motors LEFT RIGHT [reversed], two of the output ports A to D");
        m_world->robot.leftMotor = left;
        m_world->robot.rightMotor = right;
        m_world->robot.reversed = arguments == 3;
    } else if (verb == QLatin1String("wheels")) {
        if (arguments != 2)
            return usage("wheels DIAMETER TRACK");
        if (!numbers(words, 1, 2, &v, error) || !length(v[0], "the diameter", error)
            || !length(v[1], "the track", error))
            return false;
        m_world->robot.wheelDiameter = v[0];
        m_world->robot.track = v[1];
    } else if (verb == QLatin1String("rpm")) {
        if (arguments != 1)
            return usage("rpm RPM");
        if (!numbers(words, 1, 1, &v, error) || !length(v[0], "the rpm", error))
            return false;
        m_world->robot.rpm = v[0];
    } else if (verb == QLatin1String("lag")) {
        if (arguments != 1)
            return usage("lag SECONDS");
        if (!numbers(words, 1, 1, &v, error))
            return false;
        // Unlike the sizes, 0 is allowed here, so length() is not used.
        if (v[0] < 0 || v[0] > 10) {
            *error = QStringLiteral("the lag must be 0 to 10 seconds");
            return false;
        }
        m_world->robot.lag = v[0];
    } else if (verb == QLatin1String("body")) {
        if (arguments != 3)
            return usage("body FRONT REAR WIDTH");
        if (!numbers(words, 1, 3, &v, error) || !length(v[2], "the width", error))
            return false;
        // Only the sum counts: front 12 with rear -4 passes, as 8 remain.
        if (v[0] + v[1] <= 0) {
            *error = QStringLiteral("the body must be longer than 0");
            return false;
        }
        m_world->robot.front = v[0];
        m_world->robot.rear = v[1];
        m_world->robot.width = v[2];
    } else if (verb == QLatin1String("sensor")) {
        if (arguments < 4 || arguments > 6)
            return usage("sensor PORT KIND FORWARD LEFT [DIRECTION [SIZE]]");
        bool ok = false;
        const int port = words.at(1).toInt(&ok);
        if (!ok || port < 1 || port > 4) {
            *error = QStringLiteral("a sensor's port is 1 to 4");
            return false;
        }
        // World::reading() answers with the first sensor it finds on a port, so a second one would
        // never be read.
        if (m_sensorPorts.contains(port)) {
            *error = QStringLiteral("port %1 has a sensor already").arg(port);
            return false;
        }
        SensorMount sensor;
        sensor.port = port - 1;
        const QString kind = words.at(2).toLower();
        if (kind == QLatin1String("ultrasonic")) {
            sensor.kind = SensorMount::Ultrasonic;
            // The size for the kind goes in first; a SIZE word further down replaces it.
            sensor.size = SensorMount::DefaultBeam;
        } else if (kind == QLatin1String("color") || kind == QLatin1String("colour")) {
            sensor.kind = SensorMount::Colour;
        } else if (kind == QLatin1String("touch")) {
            sensor.kind = SensorMount::Touch;
            sensor.size = SensorMount::DefaultBumper;
        } else {
            *error = QStringLiteral("unknown sensor kind '%1' (ultrasonic, color, touch)")
                         .arg(words.at(2));
            return false;
        }
        // The numbers start after port and kind: 4 arguments give FORWARD and LEFT, 6 give
        // DIRECTION and SIZE as well.
        if (!numbers(words, 3, arguments - 2, &v, error))
            return false;
        sensor.at = QPointF(v[0], v[1]);
        if (v.size() > 2)
            sensor.direction = v[2];
        if (v.size() > 3) {
            if (sensor.kind == SensorMount::Colour) {
                *error = QStringLiteral("a colour sensor has no size");
                return false;
            }
            if (v[3] < 0 || (sensor.kind == SensorMount::Ultrasonic && v[3] > 120)) {
                *error = sensor.kind == SensorMount::Ultrasonic
                    ? QStringLiteral("the beam is 0 to 120 degrees wide")
                    : QStringLiteral("the bumper's width must be 0 or more");
                return false;
            }
            sensor.size = v[3];
        }
        // Reached only after the checks above, so a refused line adds no sensor and leaves its
        // port free.
        m_world->robot.sensors.append(sensor);
        m_sensorPorts.append(port);
    } else {
        *error = QStringLiteral("unknown statement '%1'").arg(words.constFirst());
        return false;
    }
    return true;
}

// Runs once after the last line, when the room has all its walls and boxes: a box written below
// the robot line still counts in the fit.
bool Parser::finish(QString *error)
{
    if (!m_room) {
        *error = QStringLiteral("no room: a world needs a line 'room WIDTH DEPTH'");
        return false;
    }
    const RobotDesign &design = m_world->robot;
    if (!m_robot) {
        *error = QStringLiteral("no robot: a world needs a line 'robot X Y [HEADING]'");
        return false;
    }
    const Robot robot(design);
    if (!m_world->room.bounds().contains(design.position)
        || m_world->room.blocks(robot.outline())) {
        *error = QStringLiteral("the robot at %1 %2 does not fit there: it would stand in a wall "
                                "or a box, or outside the room")
                     .arg(design.position.x())
                     .arg(design.position.y());
        return false;
    }
    return true;
}

} // namespace

bool WorldFile::parse(const QByteArray &text, WorldDescription *world, QString *error)
{
    WorldDescription parsed;
    Parser parser(&parsed);
    const QList<QByteArray> lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        QString line = QString::fromUtf8(lines.at(i));
        // A # cuts the line wherever it stands, even inside a name.
        const int comment = line.indexOf(QLatin1Char('#'));
        if (comment >= 0)
            line.truncate(comment);
        // simplified() also removes the carriage return that splitting at the line feed leaves on
        // CR LF files. A line with only a comment comes out empty and is skipped.
        const QStringList words = line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        QString problem;
        if (!parser.statement(words, &problem)) {
            *error = QStringLiteral("line %1: %2").arg(i + 1).arg(problem);
            return false;
        }
    }
    QString problem;
    if (!parser.finish(&problem)) {
        *error = problem;
        return false;
    }
    *world = parsed;
    return true;
}

QStringList WorldFile::builtInNames()
{
    // Each name needs its resource :/worlds/NAME.world, which builtInText() opens.
    return {QStringLiteral("arena"), QStringLiteral("track"), QStringLiteral("maze")};
}

// An unknown name and a resource that cannot be opened both give empty text, which load() takes as
// a cue to try a file.
QByteArray WorldFile::builtInText(const QString &name)
{
    if (!builtInNames().contains(name))
        return QByteArray();
    initWorlds();
    QFile file(QStringLiteral(":/worlds/%1.world").arg(name));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Built-in names win over files: 'maze' loads the resource, './maze' the file of that name.
bool WorldFile::load(const QString &nameOrPath, WorldDescription *world, QString *error)
{
    QByteArray text = builtInText(nameOrPath);
    QString source = nameOrPath;
    if (text.isEmpty()) {
        QFile file(nameOrPath);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("%1: %2 (the built-in worlds are %3)")
                         .arg(nameOrPath, file.errorString(),
                              builtInNames().join(QStringLiteral(", ")));
            return false;
        }
        // A world file is a page of text; anything far larger is not one.
        text = file.read(4 * 1024 * 1024 + 1);
        // One byte more than the limit was asked for, so exactly 4 MiB passes and anything larger
        // is noticed without being read whole.
        if (text.size() > 4 * 1024 * 1024) {
            *error = QStringLiteral("%1: larger than 4 MiB: not a world file").arg(nameOrPath);
            return false;
        }
        // Drops the folder and the last suffix: 'rooms/my.room.world' is named 'my.room'.
        source = QFileInfo(nameOrPath).completeBaseName();
    }
    QString problem;
    if (!parse(text, world, &problem)) {
        *error = QStringLiteral("%1: %2").arg(nameOrPath, problem);
        return false;
    }
    // The name of the source stands in when the text has no name line.
    if (world->name.isEmpty())
        world->name = source;
    return true;
}
