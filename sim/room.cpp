/*
 * Answers questions about a flat room: whether an outline fits, how far away the nearest wall is,
 * and what colour the floor has at a point. setSize(), addWall() and addBox() turn what they are
 * given into straight edges in m_edges, which the beam, clearance and collision queries search.
 * Boxes are also kept whole, to notice an outline that lies inside one. Paint plays no part in
 * collisions: later entries of m_paint lie over earlier ones, and m_floor shows where none covers
 * the point.
 */
#include "room.h"

#include <QtMath>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double Infinity = std::numeric_limits<double>::infinity();

double cross(const QPointF &a, const QPointF &b)
{
    return a.x() * b.y() - a.y() * b.x();
}

double dot(const QPointF &a, const QPointF &b)
{
    return a.x() * b.x() + a.y() * b.y();
}

// Sign of the turn a -> b -> c: positive counter-clockwise.
double turn(const QPointF &a, const QPointF &b, const QPointF &c)
{
    return cross(b - a, c - a);
}

bool onSegment(const QPointF &a, const QPointF &b, const QPointF &p)
{
    // Tests the bounding box only, so p must already be known to lie on the line through a and b;
    // segmentsCross() calls it only when the turn is zero.
    return qMin(a.x(), b.x()) <= p.x() && p.x() <= qMax(a.x(), b.x()) && qMin(a.y(), b.y()) <= p.y()
        && p.y() <= qMax(a.y(), b.y());
}

QPointF rotated(const QPointF &p, double angle)
{
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    return {p.x() * c - p.y() * s, p.x() * s + p.y() * c};
}

// Cuts the part of the segment a + t (b - a), t in [t0, t1], where
// n . p <= 0 holds. False when nothing is left.
bool clip(const QPointF &a, const QPointF &b, const QPointF &n, double *t0, double *t1)
{
    // Along the segment n . p is start + t * change. With start -2 and change 4 it reaches zero at
    // t = 0.5, and since it grows, the part after that is cut. Successive calls on the same t0 and
    // t1 keep what satisfies all the cuts.
    const double start = dot(n, a);
    const double change = dot(n, b - a);
    // Parallel to the boundary, the segment is wholly in or wholly out, and there is no t to
    // divide for.
    if (qFuzzyIsNull(change))
        return start <= 0;
    const double t = -start / change;
    if (change > 0)
        *t1 = qMin(*t1, t);
    else
        *t0 = qMax(*t0, t);
    return *t0 <= *t1;
}

// Where the ray from the origin along +x first meets the segment; infinity
// when it does not.
double rayHit(const QPointF &a, const QPointF &b)
{
    if ((a.y() > 0 && b.y() > 0) || (a.y() < 0 && b.y() < 0))
        return Infinity;
    // Equal heights that passed the test above are both zero. An origin that lies on the segment
    // gives distance 0.
    if (a.y() == b.y()) { // along the ray
        if (qMax(a.x(), b.x()) < 0)
            return Infinity;
        return qMax(0.0, qMin(a.x(), b.x()));
    }
    // From (2, -1) to (4, 1) the crossing is at x = 3. The heights differ here, so the divisor is
    // not zero.
    const double x = a.x() + (b.x() - a.x()) * (0 - a.y()) / (b.y() - a.y());
    return x >= 0 ? x : Infinity;
}

double angleWithin(double degrees, double from, double span)
{
    // Gives how far degrees lies counter-clockwise of from, or -1 outside the span. fmod() keeps
    // the sign of its first argument: 5 from 350 is -345, which becomes 15 and is within a span of
    // 20.
    double offset = std::fmod(degrees - from, 360.0);
    if (offset < 0)
        offset += 360.0;
    return offset <= span ? offset : -1;
}

} // namespace

namespace geometry {

double distance(const QPointF &a, const QPointF &b)
{
    return std::hypot(a.x() - b.x(), a.y() - b.y());
}

double distanceToSegment(const QPointF &point, const QLineF &segment)
{
    const QPointF a = segment.p1();
    const QPointF d = segment.p2() - a;
    const double length2 = dot(d, d);
    // A segment without length is a point, and the division below would fail.
    if (length2 <= 0)
        return distance(point, a);
    // The bounds keep the foot of the perpendicular on the segment; beyond an end, that end is
    // nearest.
    const double t = qBound(0.0, dot(point - a, d) / length2, 1.0);
    return distance(point, a + t * d);
}

bool segmentsCross(const QLineF &s, const QLineF &t)
{
    const QPointF a = s.p1(), b = s.p2(), c = t.p1(), d = t.p2();
    // d1 and d2 tell on which side of t the ends of s lie, d3 and d4 the reverse. Opposite signs
    // in both pairs are a true crossing.
    const double d1 = turn(c, d, a), d2 = turn(c, d, b), d3 = turn(a, b, c), d4 = turn(a, b, d);
    if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0)))
        return true;
    // A zero turn means an end lies on the other's line. Touching therefore counts as crossing,
    // and blocks() treats contact as blocked.
    return (d1 == 0 && onSegment(c, d, a)) || (d2 == 0 && onSegment(c, d, b))
        || (d3 == 0 && onSegment(a, b, c)) || (d4 == 0 && onSegment(a, b, d));
}

double segmentDistance(const QLineF &a, const QLineF &b)
{
    if (segmentsCross(a, b))
        return 0;
    // Segments that do not cross are nearest at an end of one of them, so four distances are
    // enough.
    return qMin(qMin(distanceToSegment(a.p1(), b), distanceToSegment(a.p2(), b)),
                qMin(distanceToSegment(b.p1(), a), distanceToSegment(b.p2(), a)));
}

bool contains(const QPolygonF &polygon, const QPointF &point)
{
    return polygon.containsPoint(point, Qt::OddEvenFill);
}

QPolygonF convexHull(QVector<QPointF> points)
{
    // The chain below relies on this order: left to right, and upward where x is equal.
    std::sort(points.begin(), points.end(), [](const QPointF &a, const QPointF &b) {
        return a.x() < b.x() || (a.x() == b.x() && a.y() < b.y());
    });
    if (points.size() < 3)
        return QPolygonF(points);
    // Andrew's monotone chain: the lower hull, then the upper.
    QVector<QPointF> hull(2 * points.size());
    // k counts the points on the hull so far; entries beyond it are leftovers.
    int k = 0;
    for (const QPointF &p : qAsConst(points)) {
        // Dropping zero turns as well as clockwise ones removes duplicates and points in the
        // middle of a side, leaving corners in counter-clockwise order.
        while (k >= 2 && turn(hull[k - 2], hull[k - 1], p) <= 0)
            --k;
        hull[k++] = p;
    }
    // The way back starts next to the rightmost point, which ends the lower hull. The limit lower
    // keeps the loop from removing points of that finished half.
    for (int i = points.size() - 2, lower = k + 1; i >= 0; --i) {
        while (k >= lower && turn(hull[k - 2], hull[k - 1], points[i]) <= 0)
            --k;
        hull[k++] = points[i];
    }
    // The way back ends on the starting point again; it is dropped, so the outline is left open
    // and users must join last to first.
    hull.resize(k - 1);
    return QPolygonF(hull);
}

} // namespace geometry

void Room::setSize(double width, double depth)
{
    // Call this once for a room, since edges are added and not replaced. The four new ones must be
    // the last in m_edges when they are copied to m_walls.
    m_bounds = QRectF(0, 0, width, depth);
    addEdges(QPolygonF(m_bounds));
    m_walls.append(m_edges.mid(m_edges.size() - 4));
}

void Room::addWall(const QLineF &wall)
{
    m_walls.append(wall);
    m_edges.append(wall);
}

void Room::addBox(const QRectF &box)
{
    m_boxes.append(box.normalized());
    addEdges(QPolygonF(box.normalized()));
}

void Room::addEdges(const QPolygonF &outline)
{
    // QPolygonF(QRectF) closes the outline: its last point is its first.
    for (int i = 0; i + 1 < outline.size(); ++i)
        m_edges.append(QLineF(outline.at(i), outline.at(i + 1)));
}

double Room::nearestInBeam(const QPointF &origin, double direction, double halfBeam) const
{
    double nearest = Infinity;
    // A beam this thin has two boundaries that all but coincide, and cutting to the wedge would
    // become unreliable, so it is treated as one ray.
    const bool ray = halfBeam < 1e-6;
    // In the beam's own frame the beam looks along +x, and is the wedge
    // between the rays at +halfBeam and -halfBeam.
    const QPointF upper(-std::sin(halfBeam), std::cos(halfBeam)); // n . p <= 0 below the upper ray
    // With a half beam of 10 degrees, the point (10, 1) gives about -0.75 against the upper ray
    // and is inside; (10, 2) gives about 0.23 and is outside.
    const QPointF lower(-std::sin(halfBeam), -std::cos(halfBeam)); // and above the lower one
    const QPointF behind(-1, 0);
    for (const QLineF &edge : m_edges) {
        // Shifting and turning change no lengths, so distances found in the beam's frame hold in
        // the room.
        const QPointF a = rotated(edge.p1() - origin, -direction);
        const QPointF b = rotated(edge.p2() - origin, -direction);
        if (ray) {
            nearest = qMin(nearest, rayHit(a, b));
            continue;
        }
        double t0 = 0, t1 = 1;
        if (!clip(a, b, upper, &t0, &t1) || !clip(a, b, lower, &t0, &t1)
            || !clip(a, b, behind, &t0, &t1))
            continue;
        // What is left of the edge is measured at its nearest point, which may lie off the beam's
        // axis. With no edge in the beam the result stays infinity.
        const QLineF inBeam(a + t0 * (b - a), a + t1 * (b - a));
        nearest = qMin(nearest, geometry::distanceToSegment(QPointF(0, 0), inBeam));
    }
    return nearest;
}

double Room::clearance(const QLineF &segment) const
{
    double nearest = Infinity;
    for (const QLineF &edge : m_edges)
        nearest = qMin(nearest, geometry::segmentDistance(segment, edge));
    return nearest;
}

bool Room::blocks(const QPolygonF &outline) const
{
    if (outline.isEmpty())
        return false;
    for (const QLineF &edge : m_edges) {
        // An edge wholly inside the outline crosses none of its sides. One end is enough to test,
        // since an edge with only the other end inside crosses a side.
        if (geometry::contains(outline, edge.p1()))
            return true;
        for (int i = 0; i < outline.size(); ++i) {
            // The modulo joins the last point to the first, as the hull's outline is open.
            const QLineF side(outline.at(i), outline.at((i + 1) % outline.size()));
            if (geometry::segmentsCross(side, edge))
                return true;
        }
    }
    // An outline wholly inside a box meets no edge either, and then any one of its points shows
    // it.
    for (const QRectF &box : m_boxes) {
        if (box.contains(outline.first()))
            return true;
    }
    return false;
}

QPointF Room::arcEnd(const Paint &arc, bool last)
{
    const double angle = qDegreesToRadians(arc.fromDegrees + (last ? arc.spanDegrees : 0));
    return arc.centre + arc.radius * QPointF(std::cos(angle), std::sin(angle));
}

double Room::distanceToCentre(const Paint &paint, const QPointF &point)
{
    // An area, or a line of fewer than two points, leaves this at infinity.
    double nearest = Infinity;
    if (paint.shape == Paint::Line) {
        for (int i = 0; i + 1 < paint.points.size(); ++i)
            nearest = qMin(nearest,
                           geometry::distanceToSegment(
                               point, QLineF(paint.points.at(i), paint.points.at(i + 1))));
    } else if (paint.shape == Paint::Arc) {
        // Within the arc's span the distance is radial: 23 from the centre of an arc of radius 20
        // is 3. Outside it, the nearer end counts.
        const QPointF d = point - paint.centre;
        const double degrees = qRadiansToDegrees(std::atan2(d.y(), d.x()));
        if (angleWithin(degrees, paint.fromDegrees, paint.spanDegrees) >= 0)
            nearest = std::abs(std::hypot(d.x(), d.y()) - paint.radius);
        else
            nearest = qMin(geometry::distance(point, arcEnd(paint, false)),
                           geometry::distance(point, arcEnd(paint, true)));
    }
    return nearest;
}

bool Room::covers(const Paint &paint, const QPointF &point)
{
    if (paint.shape == Paint::Area)
        return paint.area.contains(point);
    // Lines and arcs have round ends.
    return distanceToCentre(paint, point) <= paint.width / 2;
}

int Room::colourAt(const QPointF &point) const
{
    // Backwards, so that the paint laid last wins where strips overlap.
    for (int i = m_paint.size() - 1; i >= 0; --i) {
        if (covers(m_paint.at(i), point))
            return m_paint.at(i).colour;
    }
    return m_floor;
}

double Room::reflectionAt(const QPointF &point, double radius) const
{
    // The centre, and two rings of six and twelve points: the spot's light.
    double sum = reflection(colourAt(point));
    // The rings lie at half and at full radius, which makes 19 samples of equal weight. With 9 on
    // black and 10 on white the result is (9 * 5 + 10 * 90) / 19, about 49.7.
    int samples = 1;
    for (int ring = 1; ring <= 2; ++ring) {
        const int count = 6 * ring;
        for (int i = 0; i < count; ++i) {
            const double angle = 2 * M_PI * i / count;
            const QPointF p = point + radius * ring / 2 * QPointF(std::cos(angle), std::sin(angle));
            sum += reflection(colourAt(p));
            ++samples;
        }
    }
    return sum / samples;
}

double Room::distanceToLine(const QPointF &point, int colour) const
{
    // Measured to the middle of a strip, not to its edge, and without regard to paint lying over
    // it. Areas never count, and without a line of this colour the result is infinity.
    double nearest = Infinity;
    for (const Paint &paint : m_paint) {
        if (paint.colour == colour)
            nearest = qMin(nearest, distanceToCentre(paint, point));
    }
    return nearest;
}

int Room::colourNamed(const QString &name)
{
    // A name's place in the list is its colour code, so the order must match colourName() and
    // reflection(). "Red" and "5" both give 5; anything else unknown gives -1.
    static const char *const names[]
        = {"none", "black", "blue", "green", "yellow", "red", "white", "brown"};
    const QString lower = name.toLower();
    for (int i = 0; i < 8; ++i) {
        if (lower == QLatin1String(names[i]))
            return i;
    }
    bool ok = false;
    const int code = name.toInt(&ok);
    return ok && code >= 0 && code <= 7 ? code : -1;
}

QString Room::colourName(int colour)
{
    static const char *const names[]
        = {"none", "black", "blue", "green", "yellow", "red", "white", "brown"};
    return colour >= 0 && colour <= 7 ? QString::fromLatin1(names[colour]) : QString();
}

double Room::reflection(int colour)
{
    // Roughly what LEGO's colour sensor reads over matt paper of the colour.
    static const double percent[] = {0, 5, 12, 14, 60, 55, 90, 20};
    // The range check guards the table; a code outside 0 to 7 reflects nothing, like "none".
    return colour >= 0 && colour <= 7 ? percent[colour] : 0;
}
