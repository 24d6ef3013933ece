#pragma once

#include <QColor>
#include <QImage>
#include <QRectF>

class QPainter;
class World;

// Draws the room from above: the floor and its paint, walls and boxes, the
// robot's trail, the robot with its wheels, and what its sensors see (the
// ultrasonic beam out to its echo, the colour under the colour sensor, the
// bumper red while pressed), with a caption and a scale. The window and the
// snapshots draw the same picture.
class WorldPainter
{
public:
    static void paint(QPainter *painter, const World &world, const QRectF &target);
    // The picture at a size that fits the room: a few pixels a centimetre.
    static QImage picture(const World &world);
    static QSize pictureSize(const World &world);
    // How a colour code looks.
    static QColor colour(int code);
};
