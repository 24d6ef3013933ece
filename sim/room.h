#pragma once

#include <QLineF>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QString>
#include <QVector>

// The flat room a simulated robot drives in, seen from above, in centimetres
// (x to the right, y away from the viewer): what stops it and what its
// ultrasonic sensor sees (walls and boxes), and what its colour sensor sees
// (the floor's colour, areas and painted lines).
class Room
{
public:
    // The EV3 colour sensor's codes.
    enum Colour { NoColour = 0, Black, Blue, Green, Yellow, Red, White, Brown };

    // Something painted on the floor; later paint lies over earlier paint.
    struct Paint
    {
        enum Shape { Area, Line, Arc };
        Shape shape = Area;
        int colour = White;
        QRectF area; // Area
        QPolygonF points; // Line: the centre line
        QPointF centre; // Arc
        double radius = 0; // Arc
        double fromDegrees = 0; // Arc, counter-clockwise from here
        double spanDegrees = 0; // Arc, 0 to 360
        double width = 0; // Line and Arc
    };

    // A room of this size with walls all round, the floor white.
    void setSize(double width, double depth);
    QRectF bounds() const { return m_bounds; }
    void setFloor(int colour) { m_floor = colour; }
    int floor() const { return m_floor; }

    void addWall(const QLineF &wall);
    void addBox(const QRectF &box);
    void addPaint(const Paint &paint) { m_paint.append(paint); }

    const QVector<QLineF> &walls() const { return m_walls; } // the room's own and the walls added
    const QVector<QRectF> &boxes() const { return m_boxes; }
    const QVector<Paint> &paint() const { return m_paint; }

    // The distance from 'origin' to the nearest point of a wall or box that
    // lies within the beam: 'halfBeam' radians either side of 'direction'
    // (radians; 0 is +x, counter-clockwise). A beam of width 0 is a ray.
    // Infinity when nothing is there.
    double nearestInBeam(const QPointF &origin, double direction, double halfBeam) const;
    // The smallest distance between the segment and any wall or box edge;
    // 0 when they touch or cross.
    double clearance(const QLineF &segment) const;
    // Whether a wall or box edge crosses the outline or lies inside it.
    bool blocks(const QPolygonF &outline) const;

    // The colour code under a point: the topmost paint that covers it, or
    // the floor.
    int colourAt(const QPointF &point) const;
    // What the colour sensor's reflected light mode reads over a spot of
    // this radius: the light its colours reflect, in percent, averaged.
    double reflectionAt(const QPointF &point, double radius) const;
    // How far a point is from the centre line of the nearest line or arc
    // painted in the colour; infinity when there is none.
    double distanceToLine(const QPointF &point, int colour) const;

    // "black" -> Black, or a code 0-7; -1 when unknown.
    static int colourNamed(const QString &name);
    static QString colourName(int colour);
    // Reflected light of a colour, in percent.
    static double reflection(int colour);

private:
    void addEdges(const QPolygonF &outline);
    static QPointF arcEnd(const Paint &arc, bool last);
    // From the centre line of a line or an arc; infinity for an area.
    static double distanceToCentre(const Paint &paint, const QPointF &point);
    static bool covers(const Paint &paint, const QPointF &point);

    QRectF m_bounds;
    int m_floor = White;
    QVector<QLineF> m_walls;
    QVector<QRectF> m_boxes;
    QVector<QLineF> m_edges; // every segment that stops the robot or echoes
    QVector<Paint> m_paint;
};

// Plane geometry the room and the robot share.
namespace geometry {
double distance(const QPointF &a, const QPointF &b);
double distanceToSegment(const QPointF &point, const QLineF &segment);
double segmentDistance(const QLineF &a, const QLineF &b);
bool segmentsCross(const QLineF &a, const QLineF &b);
bool contains(const QPolygonF &convexOrNot, const QPointF &point);
// The convex hull, counter-clockwise.
QPolygonF convexHull(QVector<QPointF> points);
} // namespace geometry
