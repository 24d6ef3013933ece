/*
 * Draws one picture of a world onto a painter, scaled to fit the target rectangle. paint() works
 * in two coordinate systems: floor, obstacles, trail and robot are drawn in the room's centimetres
 * with y up, then the labels, caption and scale bar in pixels with y down. The helpers in the
 * unnamed namespace rely on the first one being set. Later layers cover earlier ones, so the order
 * of the calls matters. picture() runs the same code on an image sized by pictureSize().
 */
#include "worldpainter.h"

#include "world.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QTransform>
#include <QtMath>

#include <cmath>

namespace {

constexpr double Margin = 12; // px round the room
constexpr double CaptionHeight = 30; // px above it

const QColor background(0xec, 0xef, 0xf1);
const QColor ink(0x1b, 0x1b, 0x1b); // text: far above 4.5:1 on the background
const QColor wallColour(0x37, 0x47, 0x4f);
const QColor boxColour(0x7b, 0x87, 0x94);
const QColor trailColour(0x15, 0x65, 0xc0);
// The fourth number is the alpha out of 255, so the floor shows a little through the body and
// clearly through a beam.
const QColor bodyColour(255, 143, 0, 210);
const QColor beamColour(0, 150, 136, 70);
const QColor beamEdge(0, 105, 92);
const QColor pressedColour(0xc6, 0x28, 0x28);

// A cosmetic pen's width is in pixels whatever the painter's scale, so these lines stay equally
// thin in large and small rooms.
QPen cosmetic(const QColor &colour, double width)
{
    QPen pen(colour, width);
    pen.setCosmetic(true);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    return pen;
}

// Angles are in degrees, with points at most 3 degrees apart: a span of 90 gives 31 points. There
// are at least two, which keeps the division by count - 1 from being one by zero.
QPolygonF arcPoints(const QPointF &centre, double radius, double from, double span)
{
    QPolygonF points;
    const int count = qMax(2, qCeil(span / 3) + 1);
    for (int i = 0; i < count; ++i) {
        const double a = qDegreesToRadians(from + span * i / (count - 1));
        points.append(centre + radius * QPointF(std::cos(a), std::sin(a)));
    }
    return points;
}

void paintFloor(QPainter *painter, const Room &room)
{
    painter->fillRect(room.bounds(), WorldPainter::colour(room.floor()));
    // Paint that comes later in the list covers what came before.
    for (const Room::Paint &paint : room.paint()) {
        const QColor colour = WorldPainter::colour(paint.colour);
        if (paint.shape == Room::Paint::Area) {
            painter->fillRect(paint.area, colour);
            continue;
        }
        // Not cosmetic: the width is in centimetres and grows with the room.
        painter->setPen(QPen(colour, paint.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->setBrush(Qt::NoBrush);
        painter->drawPolyline(
            paint.shape == Room::Paint::Line
                ? paint.points
                : arcPoints(paint.centre, paint.radius, paint.fromDegrees, paint.spanDegrees));
    }
}

void paintObstacles(QPainter *painter, const Room &room)
{
    painter->setPen(cosmetic(wallColour, 1.5));
    painter->setBrush(boxColour);
    for (const QRectF &box : room.boxes())
        painter->drawRect(box);
    // Walls are 1.5 cm thick, unlike the 1.5 px outline of the boxes. The square caps run 0.75 cm
    // past each end, which closes the corner where two walls meet.
    painter->setPen(QPen(wallColour, 1.5, Qt::SolidLine, Qt::SquareCap));
    for (const QLineF &wall : room.walls())
        painter->drawLine(wall);
}

// Expects the painter in room coordinates. Points given to toRoom() are the robot's own: x ahead,
// y to the side, with the wheels' axle at x = 0.
void paintRobot(QPainter *painter, const World &world)
{
    const Robot &robot = world.robot();
    const RobotDesign &design = robot.design();
    const Room &room = world.room();

    // What the sensors see, under the body.
    for (const SensorMount &sensor : design.sensors) {
        if (sensor.kind != SensorMount::Ultrasonic)
            continue;
        // A reading beyond the range, as with no echo, draws the beam just to the range.
        const double reach = qMin(double(world.primaryReading(sensor)), Robot::UltrasonicRange);
        const QPointF at = robot.toRoom(sensor.at);
        const double facing = qRadiansToDegrees(robot.facing(sensor));
        // Without an opening angle the beam is a single line.
        if (sensor.size <= 0) {
            painter->setPen(cosmetic(beamEdge, 1.5));
            painter->drawLine(QLineF(at,
                                     at
                                         + reach
                                             * QPointF(std::cos(qDegreesToRadians(facing)),
                                                       std::sin(qDegreesToRadians(facing)))));
            continue;
        }
        // The fan is centred on the facing: 30 degrees wide and facing 90, it runs from 75 to 105.
        // Putting the sensor's own point first makes the arc a closed sector.
        QPolygonF beam = arcPoints(at, reach, facing - sensor.size / 2, sensor.size);
        beam.prepend(at);
        painter->setPen(cosmetic(beamEdge, 1));
        painter->setBrush(beamColour);
        painter->drawPolygon(beam);
    }

    painter->setPen(cosmetic(QColor(0x3e, 0x27, 0x23), 1.5));
    painter->setBrush(bodyColour);
    painter->drawPolygon(robot.outline());

    // The wheels, and an arrow ahead.
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(0x21, 0x21, 0x21));
    const double r = design.wheelDiameter / 2;
    // Each wheel is a rectangle 2.8 cm wide and one diameter long: with a track of 12 and a
    // diameter of 5.6, one covers y 4.6 to 7.4 and x -2.8 to 2.8.
    for (const double side : {design.track / 2, -design.track / 2}) {
        painter->drawPolygon(QPolygonF(
            QVector<QPointF>{robot.toRoom({-r, side - 1.4}), robot.toRoom({r, side - 1.4}),
                             robot.toRoom({r, side + 1.4}), robot.toRoom({-r, side + 1.4})}));
    }
    // The tip lies 1 cm behind the front edge, but at least 2 cm ahead of the axle: a front of 8
    // puts it at 7 and the arrow's base at 3.
    const double tip = qMax(2.0, design.front - 1);
    painter->drawPolygon(QPolygonF(QVector<QPointF>{
        robot.toRoom({tip, 0}), robot.toRoom({tip - 4, 2.5}), robot.toRoom({tip - 4, -2.5})}));

    for (const SensorMount &sensor : design.sensors) {
        if (sensor.kind == SensorMount::Colour) {
            painter->setPen(cosmetic(ink, 1));
            // The reading is itself a colour code; one that colour() doesn't list shows as grey.
            painter->setBrush(WorldPainter::colour(int(world.primaryReading(sensor))));
            painter->drawEllipse(robot.toRoom(sensor.at), 1.5, 1.5);
        } else if (sensor.kind == SensorMount::Touch) {
            // Asked of the robot and the room directly, not through the world's reading for the
            // port.
            const bool pressed = robot.pressed(sensor, room);
            painter->setPen(cosmetic(pressed ? pressedColour : QColor(0x42, 0x42, 0x42), 3));
            painter->drawLine(robot.bumper(sensor));
        }
    }
}

} // namespace

QColor WorldPainter::colour(int code)
{
    switch (code) {
    case Room::Black:
        return QColor(0x1a, 0x1a, 0x1a);
    case Room::Blue:
        return QColor(0x1f, 0x5f, 0xbf);
    case Room::Green:
        return QColor(0x4c, 0xaf, 0x50);
    case Room::Yellow:
        return QColor(0xf9, 0xd3, 0x1c);
    case Room::Red:
        return QColor(0xe5, 0x39, 0x35);
    case Room::White:
        return QColor(0xff, 0xff, 0xff);
    case Room::Brown:
        return QColor(0x8d, 0x5a, 0x2b);
    default:
        return QColor(0xbd, 0xbd, 0xbd);
    }
}

void WorldPainter::paint(QPainter *painter, const World &world, const QRectF &target)
{
    const Room &room = world.room();
    const QRectF bounds = room.bounds();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillRect(target, background);

    const QRectF space = target.adjusted(Margin, CaptionHeight, -Margin, -Margin);
    // Pixels per centimetre, the smaller of the two fits so that the whole room shows undistorted.
    // A 180 by 120 room in a 900 by 600 target has 876 by 558 px to use and gets 4.65. The lower
    // limit keeps the scale positive when the target is smaller than its margins.
    const double scale
        = qMax(0.01, qMin(space.width() / bounds.width(), space.height() / bounds.height()));
    const QSizeF drawn(bounds.width() * scale, bounds.height() * scale);
    const QPointF corner(space.left() + (space.width() - drawn.width()) / 2,
                         space.top() + (space.height() - drawn.height()) / 2);

    // The room's own coordinates from here on: centimetres, y up.
    QTransform toPixels;
    // bottom() is the largest y, which is the room's upper edge here, so it lands on corner.y()
    // and smaller values come out further down. The scaling below applies to a point before this
    // shift.
    toPixels.translate(corner.x() - bounds.left() * scale, corner.y() + bounds.bottom() * scale);
    toPixels.scale(scale, -scale);
    painter->save();
    painter->setTransform(toPixels, true);
    // The 2 cm extra leaves room for the outer half of walls on the edge; beams reaching further
    // are cut off.
    painter->setClipRect(bounds.adjusted(-2, -2, 2, 2));
    paintFloor(painter, room);
    paintObstacles(painter, room);
    painter->setPen(cosmetic(trailColour, 2));
    painter->setBrush(Qt::NoBrush);
    for (const QPolygonF &segment : world.trail()) {
        if (segment.size() > 1)
            painter->drawPolyline(segment);
    }
    paintRobot(painter, world);
    // Back to pixels before any text, which the flipped y axis would draw upside down.
    painter->restore();

    QFont font = painter->font();
    font.setPixelSize(14);
    painter->setFont(font);

    // What each distance sensor reads, by its beam.
    const Robot &robot = world.robot();
    for (const SensorMount &sensor : robot.design().sensors) {
        if (sensor.kind != SensorMount::Ultrasonic || !world.measures(sensor.port))
            continue;
        const double cm = world.primaryReading(sensor);
        const QString text = cm >= Robot::NoEcho ? QStringLiteral("no echo")
                                                 : QStringLiteral("%1 cm").arg(cm, 0, 'f', 1);
        // Half the reach, so the label sits by the middle of the beam: 40 cm out for a reading of
        // 80.
        const double reach = qMin(cm, Robot::UltrasonicRange) / 2;
        const double facing = robot.facing(sensor);
        const QPointF at = toPixels.map(robot.toRoom(sensor.at)
                                        + reach * QPointF(std::cos(facing), std::sin(facing)));
        QRectF box = painter->fontMetrics().boundingRect(text);
        box.adjust(-4, -2, 4, 2);
        // Raised by its own height, to leave the beam's middle uncovered.
        box.moveCenter(at - QPointF(0, box.height()));
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(255, 255, 255, 225));
        painter->drawRoundedRect(box, 3, 3);
        painter->setPen(ink);
        painter->drawText(box, Qt::AlignCenter, text);
    }

    // The caption: the world, its time, the pose; a scale bar on the right.
    painter->setPen(ink);
    // fmod keeps the sign of its argument, so a turn is added first: -90 becomes 270, and 450
    // becomes 90.
    const double heading = std::fmod(qRadiansToDegrees(robot.heading()) + 360.0, 360.0);
    const QString caption
        = QStringLiteral("%1 \u2014 %2 s \u2014 robot at %3, %4 cm, heading %5\u00b0")
              .arg(world.name())
              .arg(world.seconds(), 0, 'f', 1)
              .arg(robot.position().x(), 0, 'f', 1)
              .arg(robot.position().y(), 0, 'f', 1)
              .arg(heading, 0, 'f', 0);
    const QRectF captionRect(target.left() + Margin, target.top(), target.width() - 2 * Margin,
                             CaptionHeight);
    painter->drawText(captionRect, Qt::AlignLeft | Qt::AlignVCenter, caption);

    double bar = 100;
    // Halves the bar until it takes at most 160 px: at 4.65 px a centimetre, 100 and 50 are too
    // long and 25 cm takes 116 px.
    while (bar * scale > 160 && bar > 1)
        bar /= 2;
    const double right = captionRect.right();
    const double y = captionRect.center().y();
    painter->setPen(QPen(ink, 2));
    painter->drawLine(QLineF(right - bar * scale, y, right, y));
    painter->drawLine(QLineF(right - bar * scale, y - 4, right - bar * scale, y + 4));
    painter->drawLine(QLineF(right, y - 4, right, y + 4));
    const QString label = QStringLiteral("%1 cm").arg(bar);
    // The label ends 6 px left of the bar.
    painter->drawText(QRectF(right - bar * scale - 80, captionRect.top(), 74, CaptionHeight),
                      Qt::AlignRight | Qt::AlignVCenter, label);
    painter->restore();
}

// A 180 by 120 room gets 5 px a centimetre, so 924 by 642 px with the margins and caption; paint()
// then arrives at the same scale. The room's bounds must not be empty.
QSize WorldPainter::pictureSize(const World &world)
{
    const QRectF bounds = world.room().bounds();
    // Up to 6 px a centimetre, and never much wider or higher than 900 px.
    const double scale = qMin(6.0, 900 / qMax(bounds.width(), bounds.height()));
    return QSize(qCeil(bounds.width() * scale + 2 * Margin),
                 qCeil(bounds.height() * scale + CaptionHeight + Margin));
}

QImage WorldPainter::picture(const World &world)
{
    const QSize size = pictureSize(world);
    QImage image(size, QImage::Format_RGB32);
    // The new image's pixels are uninitialised; paint() fills the whole target first. Its text
    // needs a QGuiApplication.
    QPainter painter(&image);
    paint(&painter, world, QRectF(QPointF(0, 0), QSizeF(size)));
    return image;
}
