#include "stringobject.h"
#include "zuobject.h"
#include "zuobjectvalue.h"
#include "zuvalueplot.h"

#include "textcontrast.h"

#include <QChart>
#include <QGraphicsRectItem>
#include <QLineSeries>
#include <QValueAxis>
#include <QtTest>

#include <cmath>
#include <limits>

namespace {

// An object of a kind the window knows only through readMeta: a 16-bit
// unsigned value.
class ShortObject : public virtual ObjectBase
{
public:
    // Tells a reader of the object to take the bytes from readMeta() as an unsigned number two
    // bytes long.
    ShortObject()
    {
        valueKind = KindUnsigned;
        valueSize = 2;
    }
    bool readMeta(QByteArray &out, MetaValue selector) override
    {
        // Answers for the value alone, and only while the object is readable. On refusal nothing
        // is appended to out.
        if (selector != Value || !(flags & FlagReadable))
            return false;
        // Low byte first: 65000 is 0xfde8, so 0xe8 is appended and then 0xfd.
        out.append(char(value & 0xff));
        out.append(char(value >> 8));
        return true;
    }
    quint16 value = 0;
};

// Where the drawn line takes a new value: the first point of each stretch
// and each point whose value differs from the one before (the top of a step).
QVector<QPointF> valuesTaken(const zuValuePlot &plot)
{
    QVector<QPointF> taken;
    for (const QVector<QPointF> &line : plot.stretches()) {
        for (int i = 0; i < line.size(); ++i) {
            if (i == 0 || line.at(i).y() != line.at(i - 1).y())
                taken.append(line.at(i));
        }
    }
    return taken;
}

// Segments that are neither flat nor upright: a value that does not hold.
QStringList slopes(const zuValuePlot &plot)
{
    QStringList found;
    for (const QVector<QPointF> &line : plot.stretches()) {
        for (int i = 1; i < line.size(); ++i) {
            const QPointF a = line.at(i - 1);
            const QPointF b = line.at(i);
            if (a.x() != b.x() && a.y() != b.y())
                found.append(QStringLiteral("(%1, %2)-(%3, %4)")
                                 .arg(a.x())
                                 .arg(a.y())
                                 .arg(b.x())
                                 .arg(b.y()));
        }
    }
    return found;
}

// Times are in milliseconds on the plot's clock. The outage includes from and excludes to: a
// sample at from is lost, one at to counts as live.
struct Outage
{
    qint64 from;
    qint64 to; // -1: not live still
};

// Drawn lines (x in seconds before now) that run into an outage: a segment
// of a line, or a single point, inside [from, to). The line may end at from.
QStringList crossings(const zuValuePlot &plot, const QVector<Outage> &outages, qint64 now)
{
    QStringList found;
    for (const QVector<QPointF> &line : plot.stretches()) {
        for (int i = 0; i < line.size(); ++i) {
            // The last point of a line has no successor and is paired with itself, so a line of
            // one point is still tested, as a segment of no length.
            const double x0 = line.at(i).x();
            const double x1 = i + 1 < line.size() ? line.at(i + 1).x() : x0;
            for (const Outage &outage : outages) {
                const double from = double(outage.from - now) / 1000.0;
                // An outage still open ends at +1 s, past the right edge at 0, so that a point
                // carried to now counts as inside it.
                const double to = outage.to < 0 ? 1.0 : double(outage.to - now) / 1000.0;
                // Past the start, before the end: inside.
                if (x1 > from && x0 < to)
                    found.append(QStringLiteral("(%1 .. %2) in (%3 .. %4)")
                                     .arg(x0)
                                     .arg(x1)
                                     .arg(from)
                                     .arg(to));
            }
        }
    }
    // Empty means no line ran into an outage; otherwise there is one text for each offending
    // segment, for the failure message.
    return found;
}

} // namespace

// Lets QVector<Outage> be a column of a test table. The macro has to stand outside any namespace,
// hence the break after the helpers.
Q_DECLARE_METATYPE(QVector<Outage>)

class tst_ValuePlot : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void valueText_data();
    void valueText();
    void roles_data();
    void roles();
    void readsInputsWithoutTheRequestHook();
    void keepsTheLastThirtySeconds_data();
    void keepsTheLastThirtySeconds();
    void fastSamplesStayBounded();
    void lineEndsAtNowWithTheLastValue();
    void valuesHoldAsSteps();
    void constantValueStaysInView();
    void notReadIsAGap();
    void ignoresValuesWithoutDigits();
    void valueAxisHoldsTheData();
    void valueAxisIsRound_data();
    void valueAxisIsRound();
    void noLineCrossesAnOutage_data();
    void noLineCrossesAnOutage();
    void openOutageCarriesNothingToNow();
    void liveAgainWithoutSamplesDrawsNothing();
    void flappingStaysBounded();
    void gapIsShadedWhereItIs();
    void plotIsReadable_data();
    void plotIsReadable();
};

void tst_ValuePlot::valueText_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<double>("input");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("numeric");
    QTest::addColumn<double>("number");

    // Neither has digits to plot: the text still names them, but number() must come back empty, as
    // it does for bool. In such rows the number column is a filler and is not compared.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("bool true") << "bool" << 1.0 << "true" << false << 0.0;
    QTest::newRow("bool false") << "bool" << 0.0 << "false" << false << 0.0;
    QTest::newRow("int negative") << "int" << -1234.0 << "-1234" << true << -1234.0;
    // The largest int fits a double exactly, so passing it through the input column loses nothing.
    QTest::newRow("int max") << "int" << 2147483647.0 << "2147483647" << true << 2147483647.0;
    QTest::newRow("float") << "float" << 42.5 << "42.5" << true << 42.5;
    // The text is the short "0.1", but the number is the stored float widened to double, about
    // 0.1000000015. Expecting plain 0.1 would fail even with QCOMPARE's tolerance for doubles.
    QTest::newRow("float tenth") << "float" << 0.1 << "0.1" << true << double(0.1f);
    QTest::newRow("float big") << "float" << 1.5e9 << "1.5e+09" << true << 1.5e9;
    QTest::newRow("float nan") << "float" << nan << "nan" << false << 0.0;
    QTest::newRow("float inf") << "float" << inf << "inf" << false << 0.0;
    QTest::newRow("quint16 by readMeta") << "short" << 65000.0 << "65000" << true << 65000.0;
}

void tst_ValuePlot::valueText()
{
    QFETCH(QString, kind);
    QFETCH(double, input);
    QFETCH(QString, text);
    QFETCH(bool, numeric);
    QFETCH(double, number);

    // Each run uses just one of these. They are declared here so that the object pointed to
    // outlives the branches below.
    zuObject<bool> boolObject;
    zuObject<int> intObject;
    zuObject<float> floatObject;
    ShortObject shortObject;
    ObjectBase *object = nullptr;
    if (kind == QLatin1String("bool")) {
        boolObject.storage = input != 0.0;
        object = &boolObject;
    } else if (kind == QLatin1String("int")) {
        intObject.storage = int(input);
        object = &intObject;
    } else if (kind == QLatin1String("float")) {
        floatObject.storage = float(input);
        object = &floatObject;
    } else {
        shortObject.value = quint16(input);
        object = &shortObject;
    }
    // Without FlagReadable, ShortObject::readMeta() refuses to give its value.
    object->flags = FlagInOut | FlagReadable;

    QCOMPARE(zuObjectValue::text(*object), text);
    const std::optional<double> value = zuObjectValue::number(*object);
    // Whether there is a number is settled first, because an empty optional must not be
    // dereferenced.
    QCOMPARE(value.has_value(), numeric);
    if (numeric)
        QCOMPARE(*value, number);
}

void tst_ValuePlot::roles_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("role");
    QTest::addColumn<bool>("plotted");

    // The flag sets components use: inputs 0x05, outputs 0x03, settings 0x0e.
    QTest::newRow("float output") << 0x03 << "float"
                                  << "out" << true;
    QTest::newRow("int output") << 0x03 << "int"
                                << "out" << true;
    // Being an output is not enough to be plotted: bool and text outputs keep the role but have no
    // line.
    QTest::newRow("bool output") << 0x03 << "bool"
                                 << "out" << false;
    QTest::newRow("text output") << 0x03 << "text"
                                 << "out" << false;
    // The same float that is plotted as an output is not plotted as an input.
    QTest::newRow("float input") << 0x05 << "float"
                                 << "in" << false;
    QTest::newRow("int setting") << 0x0e << "int"
                                 << "setting" << false;
    // Readable alone is enough to count as an output, and to be plotted.
    QTest::newRow("readable, not in/out") << 0x02 << "float"
                                          << "out" << true;
}

void tst_ValuePlot::roles()
{
    QFETCH(int, flags);
    QFETCH(QString, kind);
    QFETCH(QString, role);
    QFETCH(bool, plotted);

    zuObject<bool> boolObject;
    zuObject<int> intObject;
    zuObject<float> floatObject;
    StringObject textObject;
    // The casts give all branches one type; pointers to the different zuObject types have no
    // common type the conditional operator could find by itself.
    ObjectBase *object = kind == QLatin1String("bool") ? static_cast<ObjectBase *>(&boolObject)
        : kind == QLatin1String("int")                 ? static_cast<ObjectBase *>(&intObject)
        : kind == QLatin1String("float")               ? static_cast<ObjectBase *>(&floatObject)
                                                       : static_cast<ObjectBase *>(&textObject);
    object->flags = quint8(flags);
    QCOMPARE(zuObjectValue::role(*object), role);
    QCOMPARE(zuObjectValue::isPlotted(*object), plotted);
}

namespace {
// Makes a run of the request hook visible, so that a test can show that reading a value left it
// alone.
class CountingFloat : public zuObject<float>
{
public:
    void requestEvent() override { ++requests; }
    int requests = 0;
};
} // namespace

void tst_ValuePlot::readsInputsWithoutTheRequestHook()
{
    // An input is not readable by the host, but the window shows it; and
    // looking at a value must not run the hook a host read runs.
    CountingFloat input;
    // FlagReadable is left out on purpose: text() has to show the value all the same.
    input.flags = FlagInOut | FlagWritable;
    input.storage = 50.0f;
    QCOMPARE(zuObjectValue::text(input), QStringLiteral("50"));
    CountingFloat output;
    output.flags = FlagInOut | FlagReadable;
    output.storage = 7.0f;
    QCOMPARE(zuObjectValue::number(output), std::optional<double>(7.0));
    // One object was read through text() and the other through number(), so the sum covers both
    // ways.
    QCOMPARE(input.requests + output.requests, 0);

    StringObject text;
    // Letters outside Latin-1 show that the text is passed on whole.
    text.storage = QStringLiteral("Датчик");
    QCOMPARE(zuObjectValue::text(text), QStringLiteral("Датчик"));
}

void tst_ValuePlot::keepsTheLastThirtySeconds_data()
{
    QTest::addColumn<QVector<qint64>>("times"); // sample i has the value i + 1
    QTest::addColumn<qint64>("now");
    QTest::addColumn<int>("kept");
    // Where the line takes each value, in seconds before now.
    QTest::addColumn<QVector<QPointF>>("taken");

    QTest::newRow("all within") << QVector<qint64>{1000, 2000, 3000} << qint64(4000) << 3
                                << QVector<QPointF>{{-3.0, 1.0}, {-2.0, 2.0}, {-1.0, 3.0}};
    // The oldest sample is out, but its value held until the next one: the
    // line comes in from the left edge with it.
    QTest::newRow("oldest out") << QVector<qint64>{0, 10000, 31000} << qint64(35000) << 2
                                << QVector<QPointF>{{-30.0, 1.0}, {-25.0, 2.0}, {-4.0, 3.0}};
    QTest::newRow("exactly 30 s old stays") << QVector<qint64>{5000, 20000} << qint64(35000) << 2
                                            << QVector<QPointF>{{-30.0, 1.0}, {-15.0, 2.0}};
    // Nothing came for longer than the window: the last value still holds.
    QTest::newRow("all out") << QVector<qint64>{100, 200} << qint64(60000) << 0
                             << QVector<QPointF>{{-30.0, 2.0}};
}

void tst_ValuePlot::keepsTheLastThirtySeconds()
{
    QFETCH(QVector<qint64>, times);
    QFETCH(qint64, now);
    QFETCH(int, kept);
    QFETCH(QVector<QPointF>, taken);

    zuValuePlot plot;
    for (int i = 0; i < times.size(); ++i)
        plot.addSample(times.at(i), double(i + 1));
    QCOMPARE(plot.sampleCount(), times.size());
    plot.redraw(now);
    QCOMPARE(plot.sampleCount(), kept);
    QCOMPARE(valuesTaken(plot), taken);
    // One line, held to now, all of it within the window.
    QCOMPARE(plot.stretches().size(), 1);
    QCOMPARE(plot.points().last(), QPointF(0.0, double(times.size())));
    for (const QPointF &point : plot.points())
        QVERIFY(point.x() >= -30.0 && point.x() <= 0.0);
}

void tst_ValuePlot::fastSamplesStayBounded()
{
    // A sensor at 1 ms for 30 s: the line keeps each 100 ms slot's minimum,
    // maximum and last value, in the order they came.
    zuValuePlot plot;
    for (qint64 t = 0; t < 30000; ++t)
        plot.addSample(t, (t % 100 == 20) ? -5.0 : (t % 100 == 70 ? 9.0 : 1.0));
    plot.redraw(30000);
    QCOMPARE(plot.sampleCount(), 30000);
    const QVector<QPointF> points = plot.points();
    // Three values a slot, each a step of two points.
    QVERIFY2(points.size() <= 6 * 300 + 1, qPrintable(QString::number(points.size())));
    QCOMPARE(points.at(0), QPointF(-29.98, -5.0));
    QCOMPARE(points.at(1), QPointF(-29.93, -5.0));
    QCOMPARE(points.at(2), QPointF(-29.93, 9.0));
    QCOMPARE(plot.valueRange().first <= -5.0, true);
    QCOMPARE(plot.valueRange().second >= 9.0, true);
}

void tst_ValuePlot::lineEndsAtNowWithTheLastValue()
{
    zuValuePlot plot;
    plot.addSample(1000, 3.0);
    plot.addSample(2000, 4.0);
    plot.redraw(6000);
    QCOMPARE(plot.points(), (QVector<QPointF>{{-5.0, 3.0}, {-4.0, 3.0}, {-4.0, 4.0}, {0.0, 4.0}}));

    // Nothing to carry when the last sample is now.
    plot.addSample(6000, 5.0);
    plot.redraw(6000);
    QCOMPARE(plot.points().last(), QPointF(0.0, 5.0));
    QCOMPARE(plot.points().size(), 5);
}

void tst_ValuePlot::valuesHoldAsSteps()
{
    // A value told only when it changes (a press counter, a battery level)
    // holds until the next: flat lines and upright steps, never a slope.
    zuValuePlot plot;
    const QVector<QPair<qint64, double>> changes{{1000, 0.0},  {4000, 1.0},  {4300, 2.0},
                                                 {12000, 7.0}, {12050, 3.0}, {20000, 3.0}};
    for (const auto &[time, value] : changes)
        plot.addSample(time, value);
    plot.redraw(25000);
    const QStringList sloped = slopes(plot);
    QVERIFY2(sloped.isEmpty(), qPrintable(sloped.join(QLatin1String(", "))));
    // The value drawn anywhere between two changes is the earlier one.
    const QVector<QPointF> points = plot.points();
    const auto drawnAt = [&points](double x) {
        double value = qQNaN();
        for (const QPointF &point : points) {
            if (point.x() <= x)
                value = point.y();
        }
        return value;
    };
    QCOMPARE(drawnAt(-22.0), 0.0);
    QCOMPARE(drawnAt(-20.8), 1.0);
    QCOMPARE(drawnAt(-15.0), 2.0);
    QCOMPARE(drawnAt(-12.96), 7.0);
    QCOMPARE(drawnAt(-1.0), 3.0);
    QCOMPARE(points.last(), QPointF(0.0, 3.0));
}

void tst_ValuePlot::constantValueStaysInView()
{
    // A battery at 8 V, told once: a minute later it is still drawn across
    // the whole plot, inside the value axis, and redrawing it again changes
    // nothing, so the plot stops asking for redraws.
    zuValuePlot plot;
    plot.addSample(500, 8.0);
    plot.redraw(1000);
    QVERIFY(plot.isMoving());
    plot.redraw(61000);
    QCOMPARE(plot.stretches(), (QVector<QVector<QPointF>>{{{-30.0, 8.0}, {0.0, 8.0}}}));
    const auto [low, high] = plot.valueRange();
    QVERIFY(low < 8.0 && 8.0 < high);
    QVERIFY(!plot.isMoving());

    // A gap after it ends the carried value there; once the gap has left
    // the window too, nothing of the old value is left to draw.
    plot.setLive(70000, false);
    plot.redraw(75000);
    QCOMPARE(plot.stretches(), (QVector<QVector<QPointF>>{{{-30.0, 8.0}, {-5.0, 8.0}}}));
    plot.setLive(76000, true);
    plot.redraw(76000 + zuValuePlot::Window + 1);
    QVERIFY(plot.points().isEmpty());
}

void tst_ValuePlot::notReadIsAGap()
{
    // A figure that is not known while its device is away (NaN) is a gap,
    // not a fall to zero: two lines at 8 V, nothing in between.
    zuValuePlot plot;
    for (qint64 t = 0; t < 5000; t += 1000)
        plot.addSample(t, 8.0);
    plot.addSample(5000, qQNaN());
    plot.addSample(6000, qQNaN());
    plot.addSample(9000, 7.9);
    plot.redraw(10000);
    QCOMPARE(plot.gaps(), (QVector<QPair<double, double>>{{-5.0, -1.0}}));
    const QVector<QVector<QPointF>> lines = plot.stretches();
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.first().last(), QPointF(-5.0, 8.0));
    QCOMPARE(lines.last().first(), QPointF(-1.0, 7.9));
    for (const QPointF &point : plot.points())
        QVERIFY2(point.y() > 7.0, qPrintable(QString::number(point.y())));
    const QStringList crossing = crossings(plot, {{5000, 9000}}, 10000);
    QVERIFY2(crossing.isEmpty(), qPrintable(crossing.join(QLatin1String(", "))));

    // Not read at the end: the gap is open, nothing is carried to now.
    plot.addSample(9500, std::numeric_limits<double>::infinity());
    plot.redraw(11000);
    QCOMPARE(plot.gaps().last(), qMakePair(-1.5, 0.0));
    QCOMPARE(plot.points().last(), QPointF(-1.5, 7.9));
}

void tst_ValuePlot::ignoresValuesWithoutDigits()
{
    zuValuePlot plot;
    plot.addSample(0, std::numeric_limits<double>::quiet_NaN());
    plot.addSample(1, std::numeric_limits<double>::infinity());
    // Checked before any redraw, so it is addSample() that turns such values away. One of them
    // kept would spoil the range of the value axis.
    QVERIFY(!plot.hasSamples());
    plot.addSample(2, 1.0);
    plot.redraw(3);
    QCOMPARE(plot.sampleCount(), 1);
    for (const QPointF &point : plot.points())
        QVERIFY(std::isfinite(point.y()));
}

void tst_ValuePlot::valueAxisHoldsTheData()
{
    zuValuePlot plot;
    plot.addSample(0, 42.5);
    plot.redraw(100);
    QPair<double, double> range = plot.valueRange();
    // A single value has no spread, yet the axis must leave room on both sides of it.
    QVERIFY(range.first < 42.5 && 42.5 < range.second);

    // A small move inside the range keeps it: no jumping axis.
    plot.addSample(200, 43.0);
    plot.redraw(300);
    QCOMPARE(plot.valueRange(), range);

    // A value outside widens it.
    plot.addSample(400, 120.0);
    plot.redraw(500);
    range = plot.valueRange();
    // The wider range must still hold the old value, which has not left the window.
    QVERIFY(range.first <= 42.5 && 120.0 <= range.second);
}

void tst_ValuePlot::valueAxisIsRound_data()
{
    QTest::addColumn<QVector<double>>("values");
    // Whether the axis must stay at or above zero, which is asked where no value is negative.
    QTest::addColumn<bool>("nonNegative");

    QTest::newRow("distance") << QVector<double>{23.4, 98.7, 61.0} << true;
    QTest::newRow("counter from zero") << QVector<double>{0, 1, 2, 3, 4, 5} << true;
    // No spread, and no room allowed below zero: the axis has to open upwards to have any height.
    QTest::newRow("constant zero") << QVector<double>{0, 0} << true;
    QTest::newRow("negative") << QVector<double>{-40, -12.5} << false;
    QTest::newRow("both signs") << QVector<double>{-3, 7} << false;
    // A spread of 250 on top of 100000: round ticks have to suit the spread, not the size of the
    // values.
    QTest::newRow("large") << QVector<double>{100000, 100250} << true;
    QTest::newRow("tiny") << QVector<double>{0.001, 0.004} << true;
}

void tst_ValuePlot::valueAxisIsRound()
{
    QFETCH(QVector<double>, values);
    QFETCH(bool, nonNegative);

    zuValuePlot plot;
    for (int i = 0; i < values.size(); ++i)
        plot.addSample(qint64(i) * 200, values.at(i));
    // One period after the last sample: three values come at 0, 200 and 400, and the redraw is at
    // 600. Nothing is old enough to be dropped, so the axis must hold every value.
    plot.redraw(qint64(values.size()) * 200);

    const auto [low, high] = plot.valueRange();
    const double lowest = *std::min_element(values.begin(), values.end());
    const double highest = *std::max_element(values.begin(), values.end());
    QVERIFY(low <= lowest && highest <= high);
    QVERIFY(high > low);
    if (nonNegative)
        QVERIFY(low >= 0.0);
    const int ticks = plot.valueTickCount();
    QVERIFY2(ticks >= 2 && ticks <= 5, qPrintable(QString::number(ticks)));

    // Ticks on round numbers: the step is 1, 2, 2.5 or 5 times a power of ten,
    // and the ends are multiples of it.
    const double step = (high - low) / (ticks - 1);
    const double power = std::pow(10.0, std::floor(std::log10(step)));
    const double mantissa = step / power;
    // 10 is accepted because of rounding: a step a hair below a power of ten gets the power
    // beneath it, and its mantissa comes out just under 10 instead of 1.
    QVERIFY2(qFuzzyCompare(mantissa, 1.0) || qFuzzyCompare(mantissa, 2.0)
                 || qFuzzyCompare(mantissa, 2.5) || qFuzzyCompare(mantissa, 5.0)
                 || qFuzzyCompare(mantissa, 10.0),
             qPrintable(QString::number(step)));
    // Checking the low end is enough: the high end lies a whole number of steps above it. The
    // tolerance absorbs the rounding of the division.
    const double ends = low / step;
    QVERIFY(std::abs(ends - std::round(ends)) < 1e-6);
}

void tst_ValuePlot::noLineCrossesAnOutage_data()
{
    // The last sample comes before end, which is the moment of the redraw. No row reaches 30 s, so
    // samples are lost to outages alone and never to age.
    QTest::addColumn<qint64>("period"); // of the samples, from 0 to end
    QTest::addColumn<qint64>("end");
    QTest::addColumn<QVector<Outage>>("outages");
    QTest::addColumn<int>("stretches");

    // Samples run up to 5000 and start again at 10000, the very end of the outage, which is
    // already live.
    QTest::newRow("one outage") << qint64(200) << qint64(15000) << QVector<Outage>{{5100, 10000}}
                                << 2;
    // A brick that drops for a moment: out and back within one 100 ms slot.
    QTest::newRow("within one slot")
        << qint64(10) << qint64(3000) << QVector<Outage>{{1012, 1048}} << 2;
    // Live before, between and after the outages, so three lines.
    QTest::newRow("two outages") << qint64(250) << qint64(20000)
                                 << QVector<Outage>{{3000, 6000}, {9000, 9500}} << 3;
    // Not live from the first sample on, so there is no line before the outage.
    QTest::newRow("from the start")
        << qint64(100) << qint64(8000) << QVector<Outage>{{0, 4000}} << 1;
    // The outage never ends, so nothing is drawn after it.
    QTest::newRow("not live at the end")
        << qint64(100) << qint64(8000) << QVector<Outage>{{5000, -1}} << 1;
    // The plot is live from 2050 to 2080, but samples come at 1800 and 2100. That moment gives no
    // line of its own: two lines, though there are two gaps.
    QTest::newRow("two outages with no sample between")
        << qint64(300) << qint64(9000) << QVector<Outage>{{2000, 2050}, {2080, 4000}} << 2;
}

void tst_ValuePlot::noLineCrossesAnOutage()
{
    QFETCH(qint64, period);
    QFETCH(qint64, end);
    QFETCH(QVector<Outage>, outages);
    QFETCH(int, stretches);

    // A value that changes at every sample, so that a line across an
    // outage would be a ramp; samples also come while not live, as a
    // component may still announce the values it holds.
    zuValuePlot plot;
    // The test's own idea of when the plot is live, by the same rule as Outage: from is inside, to
    // is not.
    const auto insideAt = [&outages](qint64 t) {
        for (const Outage &outage : outages) {
            if (t >= outage.from && (outage.to < 0 || t < outage.to))
                return true;
        }
        return false;
    };
    // Everything in time order: the outages' ends and starts, the samples.
    QVector<qint64> changes;
    for (const Outage &outage : outages) {
        changes.append(outage.from);
        if (outage.to >= 0)
            changes.append(outage.to);
    }
    // Starts and ends of all outages are put in one list, because the plot is to be told of them
    // in time order.
    std::sort(changes.begin(), changes.end());
    int taken = 0;
    int nextChange = 0;
    QVector<qint64> firstAfter(outages.size(), -1);
    for (qint64 t = 0; t < end; t += period) {
        // Changes up to and including t go in before the sample at t, so a sample at the very
        // start of an outage finds the plot not live.
        for (; nextChange < changes.size() && changes.at(nextChange) <= t; ++nextChange) {
            const qint64 at = changes.at(nextChange);
            // An end that falls inside another outage would not make the plot live.
            plot.setLive(at, !insideAt(at));
        }
        for (int i = 0; i < outages.size(); ++i) {
            const Outage &outage = outages.at(i);
            // The first sample that is live again after this outage. Where two outages have no
            // sample between them, both get the same one, here 4200. An outage that is still open
            // keeps -1.
            if (outage.to >= 0 && t >= outage.to && firstAfter[i] < 0 && !insideAt(t))
                firstAfter[i] = t;
        }
        // The value follows from the time, so the checks below can work out what a line has to
        // start with.
        plot.addSample(t, double(t % 7919));
        if (!insideAt(t))
            ++taken;
    }
    plot.redraw(end);

    // Samples offered during an outage must not be held at all, not merely left undrawn.
    QCOMPARE(plot.sampleCount(), taken);
    const QStringList crossing = crossings(plot, outages, end);
    QVERIFY2(crossing.isEmpty(), qPrintable(crossing.join(QLatin1String(", "))));
    QCOMPARE(plot.stretches().size(), stretches);
    // Each line after an outage starts with the first sample after it.
    for (int i = 0; i < outages.size(); ++i) {
        // Nothing can start after an outage that has no live sample following it.
        if (firstAfter.at(i) < 0)
            continue;
        const double x = double(firstAfter.at(i) - end) / 1000.0;
        bool starts = false;
        for (const QVector<QPointF> &line : plot.stretches())
            starts = starts || line.first() == QPointF(x, double(firstAfter.at(i) % 7919));
        QVERIFY2(starts, qPrintable(QString::number(x)));
    }
    // And every outage is a gap as drawn.
    QCOMPARE(plot.gaps().size(), outages.size());
    for (int i = 0; i < outages.size(); ++i) {
        const Outage &outage = outages.at(i);
        // Gaps are expected in the order of the outages, each from its own start. One still open
        // is drawn up to now, x = 0.
        QCOMPARE(plot.gaps().at(i).first, double(outage.from - end) / 1000.0);
        QCOMPARE(plot.gaps().at(i).second, outage.to < 0 ? 0.0 : double(outage.to - end) / 1000.0);
    }
}

void tst_ValuePlot::openOutageCarriesNothingToNow()
{
    zuValuePlot plot;
    plot.addSample(1000, 3.0);
    plot.addSample(2000, 4.0);
    plot.setLive(2500, false);
    // The outage starts 3.5 s before this moment, so the line holds the value 4 up to x = -3.5 and
    // stops there.
    plot.redraw(6000);
    // The last value holds until the outage, not to now.
    QCOMPARE(plot.points().last(), QPointF(-3.5, 4.0));
    // An outage without an end reaches to now.
    QCOMPARE(plot.gaps(), (QVector<QPair<double, double>>{{-3.5, 0.0}}));
    QVERIFY(plot.isMoving());

    // Live again, no sample yet: still nothing after the outage's start.
    plot.setLive(7000, true);
    plot.redraw(8000);
    QCOMPARE(plot.points().last(), QPointF(-5.5, 4.0));
    // The gap is closed at 7000, one second before this redraw, and no longer grows with time.
    QCOMPARE(plot.gaps(), (QVector<QPair<double, double>>{{-5.5, -1.0}}));

    // The first sample after it starts a line that holds to now.
    plot.addSample(8500, 6.0);
    plot.redraw(9000);
    QCOMPARE(plot.stretches().size(), 2);
    // The sample at 8500 is half a second old, and its value is then carried to now. The line does
    // not reach back to 7000, when the plot became live again.
    QCOMPARE(plot.stretches().last(), (QVector<QPointF>{{-0.5, 6.0}, {0.0, 6.0}}));
}

void tst_ValuePlot::liveAgainWithoutSamplesDrawsNothing()
{
    // An outage with no samples at all: a gap, no line, and the plot keeps
    // moving until the gap has left the window.
    zuValuePlot plot;
    plot.setLive(1000, false);
    plot.setLive(3000, true);
    plot.redraw(4000);
    QVERIFY(plot.points().isEmpty());
    QCOMPARE(plot.gaps().size(), 1);
    QVERIFY(plot.isMoving());
    // One millisecond after the end of the gap has passed out of the window. Nothing is left that
    // could move, so the plot may rest.
    plot.redraw(3000 + zuValuePlot::Window + 1);
    QVERIFY(plot.gaps().isEmpty());
    QVERIFY(!plot.isMoving());
}

void tst_ValuePlot::flappingStaysBounded()
{
    // A link that comes and goes every few milliseconds, a sample between
    // each: memory and lines stay bounded, and no line crosses a gap that
    // is drawn.
    zuValuePlot plot;
    QVector<Outage> outages;
    qint64 t = 0;
    // 5000 rounds of 6 ms make exactly 30 s, so no sample has aged out at the redraw. The bounds
    // below must come from MaxStretches, not from the window.
    for (int i = 0; i < 5000; ++i, t += 6) {
        plot.addSample(t, double(i % 13));
        plot.setLive(t + 2, false);
        plot.setLive(t + 4, true);
        // Keeps every outage, including those the plot may have let go to stay within its limit. A
        // line joined across a forgotten gap would be found too.
        outages.append({t + 2, t + 4});
    }
    plot.redraw(t);
    QVERIFY(plot.stretches().size() <= zuValuePlot::MaxStretches);
    QVERIFY(plot.gaps().size() <= zuValuePlot::MaxStretches);
    QVERIFY(plot.sampleCount() <= zuValuePlot::MaxStretches);
    // A plot that threw everything away would meet the limits as well, so this makes sure
    // something is left.
    QVERIFY(plot.hasSamples());
    const QStringList crossing = crossings(plot, outages, t);
    QVERIFY2(crossing.isEmpty(), qPrintable(crossing.join(QLatin1String(", "))));
}

void tst_ValuePlot::gapIsShadedWhereItIs()
{
    zuValuePlot plot;
    plot.resize(400, 120);
    plot.show();
    // Waits until the plot is on screen, since the check below compares pixel positions.
    QVERIFY(QTest::qWaitForWindowExposed(&plot));
    for (qint64 t = 0; t < 20000; t += 500)
        plot.addSample(t, double(t % 3000));
    // The outage is reported after the samples, and only its shade is looked at here. Drawn at
    // 20000, it runs from -12 s to -6 s.
    plot.setLive(8000, false);
    plot.setLive(14000, true);
    plot.redraw(20000);

    QtCharts::QChart *chart = plot.chart();
    QList<QGraphicsRectItem *> shades;
    for (QGraphicsItem *item : chart->childItems()) {
        // The cast gives null for items of another type, such as axes and series, so only plain
        // rectangles go on to the test below.
        auto *rect = qgraphicsitem_cast<QGraphicsRectItem *>(item);
        // Not the chart's own background.
        if (rect && rect->isVisible() && rect->rect().width() > 0
            && chart->plotArea().contains(rect->rect()))
            shades.append(rect);
    }
    QCOMPARE(shades.size(), 1);
    // From -12 s to -6 s on the time axis, the plot area's full height.
    QtCharts::QAbstractSeries *series = chart->series().first();
    const QRectF rect = shades.first()->rect();
    // mapToPosition() turns a time into the pixel where the series would draw it. Less than a
    // pixel of difference is allowed for rounding.
    QVERIFY(std::abs(rect.left() - chart->mapToPosition(QPointF(-12.0, 0.0), series).x()) < 1.0);
    QVERIFY(std::abs(rect.right() - chart->mapToPosition(QPointF(-6.0, 0.0), series).x()) < 1.0);
    QCOMPARE(rect.top(), chart->plotArea().top());
    QCOMPARE(rect.height(), chart->plotArea().height());
}

void tst_ValuePlot::plotIsReadable_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("the style's palette") << false;
    QTest::newRow("a dark palette") << true;
}

void tst_ValuePlot::plotIsReadable()
{
    QFETCH(bool, dark);
    const QPalette before = QApplication::palette();
    if (dark) {
        QPalette palette(QColor(0x35, 0x35, 0x35), QColor(0x2a, 0x2a, 0x2a));
        palette.setColor(QPalette::Text, QColor(0xe8, 0xe8, 0xe8));
        palette.setColor(QPalette::Base, QColor(0x20, 0x20, 0x20));
        // A highlight too dark for a line on that base.
        palette.setColor(QPalette::Highlight, QColor(0x18, 0x30, 0x60));
        QApplication::setPalette(palette);
    }
    const auto restore = qScopeGuard([&before] { QApplication::setPalette(before); });
    zuValuePlot shown;
    shown.resize(400, 120);
    shown.show();
    QVERIFY(QTest::qWaitForWindowExposed(&shown));
    shown.addSample(0, 1.0);
    shown.setLive(1000, false);
    shown.setLive(2000, true);
    shown.addSample(2500, 2.0);
    shown.redraw(3000);

    QtCharts::QChart *chart = shown.chart();
    const QColor background = chart->backgroundBrush().color();
    // Text at 4.5:1 and at the body font's size; the line and the gap's
    // hatching, graphics, at 3:1.
    for (QtCharts::QAbstractAxis *axis : chart->axes()) {
        const QColor labels = axis->labelsBrush().color();
        QVERIFY2(textcontrast::ratio(labels, background) >= 4.5,
                 qPrintable(labels.name() + QLatin1String(" on ") + background.name()));
        QCOMPARE(axis->labelsFont().pointSizeF(), shown.font().pointSizeF());
    }
    QCOMPARE(chart->axes().size(), 2);
    for (QtCharts::QAbstractSeries *series : chart->series()) {
        const QColor line = static_cast<QtCharts::QLineSeries *>(series)->pen().color();
        QVERIFY2(textcontrast::ratio(line, background) >= 3.0,
                 qPrintable(line.name() + QLatin1String(" on ") + background.name()));
    }
    int shades = 0;
    for (QGraphicsItem *item : chart->childItems()) {
        auto *rect = qgraphicsitem_cast<QGraphicsRectItem *>(item);
        if (!rect || !rect->isVisible() || rect->brush().style() == Qt::SolidPattern)
            continue;
        ++shades;
        const QColor hatch = rect->brush().color();
        QVERIFY2(textcontrast::ratio(hatch, background) >= 3.0,
                 qPrintable(hatch.name() + QLatin1String(" on ") + background.name()));
    }
    QCOMPARE(shades, 1);

    // Values that would take five ticks: on a plot this small the labels,
    // at the body font's size, get room between them (else Qt Charts draws
    // "..." for them).
    for (int i = 0; i < 60; ++i)
        shown.addSample(3000 + i * 50, 40.0 + 30.0 * std::sin(i / 5.0));
    shown.redraw(6000);
    QCoreApplication::processEvents();
    const int ticks = shown.valueTickCount();
    QVERIFY(ticks >= 2);
    const double spacing = chart->plotArea().height() / (ticks - 1);
    const int lineHeight = QFontMetrics(chart->axes(Qt::Vertical).first()->labelsFont()).height();
    QVERIFY2(spacing >= 1.2 * lineHeight,
             qPrintable(QStringLiteral("%1 ticks %2 px apart, labels %3 px high")
                            .arg(ticks)
                            .arg(spacing)
                            .arg(lineHeight)));
}

QTEST_MAIN(tst_ValuePlot)
#include "tst_valueplot.moc"
