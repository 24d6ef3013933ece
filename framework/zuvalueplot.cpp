#include "zuvalueplot.h"

#include "zucontrast.h"

#include <QChart>
#include <QChartView>
#include <QFontMetrics>
#include <QGraphicsLayout>
#include <QGraphicsRectItem>
#include <QLineSeries>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>
#include <cmath>

QT_CHARTS_USE_NAMESPACE

namespace {

// The smallest of 1, 2, 2.5, 5 times a power of ten that is at least raw.
double niceStep(double raw)
{
    if (!(raw > 0.0) || !std::isfinite(raw))
        return 1.0;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double fraction = raw / power;
    const double nice = fraction <= 1.0 ? 1.0
        : fraction <= 2.0               ? 2.0
        : fraction <= 2.5               ? 2.5
        : fraction <= 5.0               ? 5.0
                                        : 10.0;
    return nice * power;
}

// Above the plot area's background, below the grid and the lines (Qt Charts
// stacks its own items from -1, the chart background, upwards).
constexpr qreal ShadeZ = 1.5;

} // namespace

QBrush zuValuePlot::gapBrush(const QPalette &palette)
{
    // Hatched: marked as a gap at 3:1 against the plot, yet light enough
    // that the grid and the lines around it stay the eye's first stop.
    const QColor base = palette.color(QPalette::Base);
    const QColor hatch
        = zuContrast::readable(zuContrast::mix(base, palette.color(QPalette::Text), 0.3), base,
                               zuContrast::GraphicMinimum);
    return QBrush(hatch, Qt::BDiagPattern);
}

zuValuePlot::zuValuePlot(QWidget *parent)
    : zuValuePlot(std::make_shared<zuValueHistory>(), parent)
{ }

zuValuePlot::zuValuePlot(std::shared_ptr<zuValueHistory> history, QWidget *parent)
    : QWidget(parent)
    , m_history(history ? std::move(history) : std::make_shared<zuValueHistory>())
    , m_chart(new QChart)
    , m_timeAxis(new QValueAxis)
    , m_valueAxis(new QValueAxis)
{
    m_chart->legend()->hide();
    m_chart->setBackgroundRoundness(0);
    m_chart->setMargins(QMargins(0, 0, 0, 0));
    m_chart->layout()->setContentsMargins(0, 0, 0, 0);
    const QColor background = palette().color(QPalette::Base);
    m_chart->setBackgroundBrush(background);

    // The body font: the labels are read from across a room too.
    const QFont axisFont = font();
    // The chart theme's label grey is not meant for text.
    const QColor labels = zuContrast::readable(palette().color(QPalette::Text), background);

    m_timeAxis->setRange(-double(Window) / 1000.0, 0.0);
    m_timeAxis->setTickCount(4);
    m_timeAxis->setLabelFormat(QStringLiteral("%.0f s"));
    m_timeAxis->setLabelsFont(axisFont);
    m_timeAxis->setLabelsColor(labels);
    m_valueAxis->setRange(0.0, 1.0);
    m_valueAxis->setTickCount(3);
    m_valueAxis->setLabelFormat(QStringLiteral("%.4g"));
    m_valueAxis->setLabelsFont(axisFont);
    m_valueAxis->setLabelsColor(labels);

    m_chart->addAxis(m_timeAxis, Qt::AlignBottom);
    m_chart->addAxis(m_valueAxis, Qt::AlignLeft);
    series(0);
    connect(m_chart, &QChart::plotAreaChanged, this, &zuValuePlot::placeGapShades);
    // Fewer ticks where the labels would not fit between them.
    connect(m_chart, &QChart::plotAreaChanged, this, &zuValuePlot::fitValueAxis);

    // The view owns the chart, the chart its series, axes and shades.
    m_view = new QChartView(m_chart, this);
    m_view->setRenderHint(QPainter::Antialiasing);
    m_view->setFrameShape(QFrame::NoFrame);
    m_view->setMinimumSize(220, 110);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(120);
}

zuValuePlot::~zuValuePlot() = default;

QLineSeries *zuValuePlot::series(int index)
{
    while (int(m_series.size()) <= index) {
        auto *line = new QLineSeries;
        // A graphical object: 3:1 against the plot, whatever the style's
        // highlight is.
        QPen pen(zuContrast::readable(palette().highlight().color(),
                                      palette().color(QPalette::Base), zuContrast::GraphicMinimum));
        pen.setWidthF(2.0);
        line->setPen(pen);
        m_chart->addSeries(line);
        line->attachAxis(m_timeAxis);
        line->attachAxis(m_valueAxis);
        m_series.push_back(line);
    }
    return m_series[size_t(index)];
}

void zuValueHistory::addSample(qint64 time, double value)
{
    const bool wasOpen = gapOpen();
    if (!std::isfinite(value)) {
        // Not read: no value from now on, until one with digits comes.
        m_unread = true;
        updateGap(time, wasOpen);
        return;
    }
    // Even while not live: the value is known again, only not current.
    m_unread = false;
    updateGap(time, wasOpen);
    if (!m_live)
        return;
    // Bounded also while nothing draws it (and so nothing prunes it).
    if (!m_slots.empty() && m_slots.front().lastAt < time - 2 * Window)
        dropOlderThan(time - 2 * Window);
    const qint64 index = time / Bucket;
    const bool startsStretch = m_slots.empty() || m_breakPending;
    if (startsStretch || m_slots.back().index < index) {
        if (startsStretch && m_stretchCount >= MaxStretches) {
            // The oldest stretch goes as a whole (the front slot starts one),
            // and what was carried in before it.
            m_carry.valid = false;
            do {
                m_sampleCount -= m_slots.front().count;
                m_slots.pop_front();
            } while (!m_slots.empty() && !m_slots.front().startsStretch);
            --m_stretchCount;
        }
        Slot slot;
        slot.index = index;
        slot.min = slot.max = slot.last = value;
        slot.minAt = slot.maxAt = slot.lastAt = time;
        slot.count = 1;
        slot.startsStretch = startsStretch;
        m_slots.push_back(slot);
        if (startsStretch)
            ++m_stretchCount;
        m_breakPending = false;
    } else {
        // Same slot (or a clock that stood still): widen its envelope.
        Slot &slot = m_slots.back();
        if (value < slot.min) {
            slot.min = value;
            slot.minAt = time;
        }
        if (value > slot.max) {
            slot.max = value;
            slot.maxAt = time;
        }
        slot.last = value;
        slot.lastAt = time;
        ++slot.count;
    }
    ++m_sampleCount;
}

void zuValueHistory::setLive(qint64 time, bool live)
{
    if (live == m_live)
        return;
    const bool wasOpen = gapOpen();
    m_live = live;
    updateGap(time, wasOpen);
}

void zuValueHistory::updateGap(qint64 time, bool wasOpen)
{
    const bool open = gapOpen();
    if (open == wasOpen)
        return;
    if (!open) {
        Gap &gap = m_gaps.back();
        gap.to = std::max(time, gap.from);
        gap.open = false;
        return;
    }
    Gap gap;
    gap.from = time;
    m_gaps.push_back(gap);
    m_breakPending = true;
    // A link that comes and goes without end: the oldest gap goes, and the
    // line before it with it, so that no line runs across a forgotten gap.
    while (int(m_gaps.size()) > MaxStretches) {
        const qint64 end = m_gaps.front().to;
        m_gaps.pop_front();
        m_carry.valid = false;
        while (!m_slots.empty() && m_slots.front().lastAt <= end)
            popFrontSlot();
    }
}

void zuValueHistory::popFrontSlot()
{
    const Slot &front = m_slots.front();
    m_sampleCount -= front.count;
    if (front.startsStretch)
        --m_stretchCount;
    m_slots.pop_front();
    // The first slot always starts a stretch.
    if (!m_slots.empty() && !m_slots.front().startsStretch) {
        m_slots.front().startsStretch = true;
        ++m_stretchCount;
    }
}

void zuValueHistory::prune(qint64 now)
{
    dropOlderThan(now - Window);
}

qint64 zuValueHistory::gapAfter(qint64 time) const
{
    for (const Gap &gap : m_gaps) {
        if (gap.from >= time)
            return gap.from;
    }
    return -1;
}

void zuValueHistory::dropOlderThan(qint64 oldest)
{
    while (!m_slots.empty() && m_slots.front().lastAt < oldest) {
        // Its last value holds on until the next sample of its stretch, a
        // gap or now: kept, to be drawn from the window's edge.
        const Slot &front = m_slots.front();
        m_carry.valid = true;
        m_carry.value = front.last;
        m_carry.at = front.lastAt;
        m_carry.joinsFront = m_slots.size() > 1 && !m_slots[1].startsStretch;
        popFrontSlot();
    }
    if (m_carry.valid && !m_carry.joinsFront) {
        const qint64 end = gapAfter(m_carry.at);
        if (end >= 0 && end <= oldest)
            m_carry.valid = false;
    }
    while (!m_gaps.empty() && !m_gaps.front().open && m_gaps.front().to < oldest)
        m_gaps.pop_front();
}

QVector<QVector<QPointF>> zuValueHistory::lines(qint64 now) const
{
    const qint64 left = now - Window;
    // Seconds before now; anything older than the window at its left edge.
    const auto at = [now, left](qint64 time) {
        return double(std::max(time, left) - now) / 1000.0;
    };

    QVector<QVector<QPointF>> lines;
    // A value holds until the next: a step at each change.
    const auto step = [&lines, &at](qint64 time, double value) {
        QVector<QPointF> &line = lines.back();
        if (line.isEmpty()) {
            line.append(QPointF(at(time), value));
            return;
        }
        const QPointF last = line.last();
        if (value == last.y())
            return; // held on: the end of the stretch carries it
        const double x = at(time);
        if (x > last.x())
            line.append(QPointF(x, last.y()));
        line.append(QPointF(x, value));
    };
    // The last value holds until the gap after it, or until now.
    const auto endStretch = [&](qint64 lastAt) {
        const qint64 gap = gapAfter(lastAt);
        const qint64 end = gap >= 0 ? std::min(now, gap) : now;
        QVector<QPointF> &line = lines.back();
        if (!line.isEmpty() && at(end) > line.last().x())
            line.append(QPointF(at(end), line.last().y()));
    };

    qint64 lastAt = 0;
    bool open = false;
    if (m_carry.valid) {
        lines.append(QVector<QPointF>());
        step(left, m_carry.value);
        lastAt = m_carry.at;
        open = true;
        if (!m_carry.joinsFront) {
            endStretch(lastAt);
            open = false;
        }
    }
    // The first slot is marked as a stretch's start even where it goes on
    // from the value carried in.
    bool joinsCarry = m_carry.valid && m_carry.joinsFront;
    for (const Slot &slot : m_slots) {
        if ((slot.startsStretch && !joinsCarry) || !open) {
            if (open)
                endStretch(lastAt);
            // With a value carried in as a stretch of its own, one fewer.
            if (lines.size() >= MaxStretches)
                lines.removeFirst();
            lines.append(QVector<QPointF>());
            open = true;
        }
        // The slot's minimum and maximum in the order they came, then its
        // last value, which holds until the next slot.
        const bool minFirst = slot.minAt <= slot.maxAt;
        step(minFirst ? slot.minAt : slot.maxAt, minFirst ? slot.min : slot.max);
        step(minFirst ? slot.maxAt : slot.minAt, minFirst ? slot.max : slot.min);
        step(slot.lastAt, slot.last);
        lastAt = slot.lastAt;
        joinsCarry = false;
    }
    if (open)
        endStretch(lastAt);
    return lines;
}

QVector<QPair<double, double>> zuValueHistory::gaps(qint64 now) const
{
    QVector<QPair<double, double>> drawn;
    const double left = -double(Window) / 1000.0;
    for (const Gap &gap : m_gaps) {
        const double from = std::max(left, double(gap.from - now) / 1000.0);
        const double to = gap.open ? 0.0 : std::min(0.0, double(gap.to - now) / 1000.0);
        if (to > from)
            drawn.append(qMakePair(from, to));
    }
    return drawn;
}

bool zuValueHistory::valueBounds(double *lo, double *hi) const
{
    if (m_slots.empty() && !m_carry.valid)
        return false;
    *lo = m_carry.valid ? m_carry.value : m_slots.front().min;
    *hi = m_carry.valid ? m_carry.value : m_slots.front().max;
    for (const Slot &slot : m_slots) {
        *lo = std::min(*lo, slot.min);
        *hi = std::max(*hi, slot.max);
    }
    return true;
}

void zuValuePlot::redraw(qint64 now)
{
    m_history->prune(now);
    const QVector<QVector<QPointF>> lines = m_history->lines(now);
    for (int i = 0; i < lines.size(); ++i)
        series(i)->replace(lines.at(i));
    for (size_t i = size_t(lines.size()); i < m_series.size(); ++i) {
        if (m_series[i]->count() > 0)
            m_series[i]->clear();
    }
    m_drawnGaps = m_history->gaps(now);
    placeGapShades();
    fitValueAxis();
}

void zuValuePlot::placeGapShades()
{
    const QRectF area = m_chart->plotArea();
    const double min = m_timeAxis->min();
    const double span = m_timeAxis->max() - min;
    while (m_shades.size() < size_t(m_drawnGaps.size())) {
        auto *shade = new QGraphicsRectItem(m_chart);
        shade->setBrush(gapBrush(palette()));
        shade->setPen(Qt::NoPen);
        shade->setZValue(ShadeZ);
        m_shades.push_back(shade);
    }
    for (size_t i = 0; i < m_shades.size(); ++i) {
        QGraphicsRectItem *shade = m_shades[i];
        if (i >= size_t(m_drawnGaps.size()) || !(span > 0.0) || area.isEmpty()) {
            shade->hide();
            continue;
        }
        const auto [from, to] = m_drawnGaps.at(int(i));
        const double x0 = area.left() + (from - min) / span * area.width();
        const double x1 = area.left() + (to - min) / span * area.width();
        shade->setRect(QRectF(x0, area.top(), x1 - x0, area.height()));
        shade->show();
    }
}

void zuValuePlot::fitValueAxis()
{
    double lo = 0.0;
    double hi = 0.0;
    if (!m_history->valueBounds(&lo, &hi))
        return;
    const double span = hi - lo;
    // A margin of a tenth of the span, and at least 5 % of the magnitude:
    // a nearly constant value gets a calm axis rather than one that magnifies
    // its last digit.
    const double magnitude = std::max(std::abs(lo), std::abs(hi));
    const double pad = std::max(span * 0.1, std::max(0.5, magnitude * 0.05));

    // As many ticks as their labels have room for, up to five: at the body
    // font's size a small plot takes fewer (Qt Charts elides a label that
    // does not fit).
    const int lineHeight = QFontMetrics(m_valueAxis->labelsFont()).height();
    const qreal room = m_chart->plotArea().height() > 0 ? m_chart->plotArea().height()
                                                        : height() - 2 * lineHeight;
    const int maxTicks = qBound(2, 1 + int(room / (1.5 * lineHeight)), 5);

    // Keep the current range while it holds the data and is not far too
    // wide, so the axis does not jump with every sample.
    const double currentLo = m_valueAxis->min();
    const double currentHi = m_valueAxis->max();
    const double wanted = span + 2.0 * pad;
    if (currentLo <= lo && hi <= currentHi && currentHi - currentLo <= 4.0 * wanted
        && m_valueAxis->tickCount() <= maxTicks)
        return;
    // Round steps (1, 2, 2.5 or 5 times a power of ten) and two to five
    // ticks: readable labels on a small plot.
    // Values that never cross zero get an axis that does not either.
    const double low = lo >= 0.0 ? std::max(0.0, lo - pad) : lo - pad;
    const double high = hi <= 0.0 ? std::min(0.0, hi + pad) : hi + pad;
    double step = niceStep((high - low) / double(maxTicks - 1));
    double first = std::floor(low / step) * step;
    double last = std::ceil(high / step) * step;
    while (std::round((last - first) / step) > double(maxTicks - 1)) {
        step = niceStep(step * 1.01);
        first = std::floor(low / step) * step;
        last = std::ceil(high / step) * step;
    }
    m_valueAxis->setRange(first, last);
    m_valueAxis->setTickCount(int(std::round((last - first) / step)) + 1);
}

QVector<QVector<QPointF>> zuValuePlot::stretches() const
{
    QVector<QVector<QPointF>> lines;
    for (QLineSeries *line : m_series) {
        if (line->count() > 0)
            lines.append(line->pointsVector());
    }
    return lines;
}

QVector<QPointF> zuValuePlot::points() const
{
    QVector<QPointF> all;
    for (QLineSeries *line : m_series)
        all += line->pointsVector();
    return all;
}

QPair<double, double> zuValuePlot::valueRange() const
{
    return qMakePair(m_valueAxis->min(), m_valueAxis->max());
}

int zuValuePlot::valueTickCount() const
{
    return m_valueAxis->tickCount();
}
