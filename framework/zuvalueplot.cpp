#include "zuvalueplot.h"

#include <QChart>
#include <QChartView>
#include <QGraphicsLayout>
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

} // namespace

zuValuePlot::zuValuePlot(QWidget *parent)
    : QWidget(parent)
    , m_chart(new QChart)
    , m_series(new QLineSeries)
    , m_timeAxis(new QValueAxis)
    , m_valueAxis(new QValueAxis)
{
    m_chart->legend()->hide();
    m_chart->setBackgroundRoundness(0);
    m_chart->setMargins(QMargins(0, 0, 0, 0));
    m_chart->layout()->setContentsMargins(0, 0, 0, 0);
    m_chart->setBackgroundBrush(palette().base());

    QFont axisFont = font();
    axisFont.setPointSizeF(qMax(6.0, axisFont.pointSizeF() * 0.8));

    m_timeAxis->setRange(-double(Window) / 1000.0, 0.0);
    m_timeAxis->setTickCount(4);
    m_timeAxis->setLabelFormat(QStringLiteral("%.0f s"));
    m_timeAxis->setLabelsFont(axisFont);
    m_valueAxis->setRange(0.0, 1.0);
    m_valueAxis->setTickCount(3);
    m_valueAxis->setLabelFormat(QStringLiteral("%.4g"));
    m_valueAxis->setLabelsFont(axisFont);

    QPen pen(palette().highlight().color());
    pen.setWidthF(1.5);
    m_series->setPen(pen);

    m_chart->addSeries(m_series);
    m_chart->addAxis(m_timeAxis, Qt::AlignBottom);
    m_chart->addAxis(m_valueAxis, Qt::AlignLeft);
    m_series->attachAxis(m_timeAxis);
    m_series->attachAxis(m_valueAxis);

    // The view owns the chart, the chart its series and axes.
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

void zuValuePlot::addSample(qint64 time, double value)
{
    if (!std::isfinite(value))
        return;
    const qint64 index = time / Bucket;
    if (m_slots.empty() || m_slots.back().index < index) {
        Slot slot;
        slot.index = index;
        slot.min = slot.max = value;
        slot.minAt = slot.maxAt = time;
        slot.count = 1;
        m_slots.push_back(slot);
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
        ++slot.count;
    }
    ++m_sampleCount;
    m_last = value;
    m_lastAt = time;
}

void zuValuePlot::prune(qint64 now)
{
    const qint64 oldest = now - Window;
    while (!m_slots.empty() && std::max(m_slots.front().minAt, m_slots.front().maxAt) < oldest) {
        m_sampleCount -= m_slots.front().count;
        m_slots.pop_front();
    }
}

void zuValuePlot::redraw(qint64 now)
{
    prune(now);

    QVector<QPointF> line;
    line.reserve(int(m_slots.size()) * 2 + 1);
    const auto at = [now](qint64 time) {
        return double(time - now) / 1000.0;
    };
    for (const Slot &slot : m_slots) {
        if (slot.count == 1 || slot.min == slot.max) {
            line.append(QPointF(at(slot.minAt), slot.min));
        } else if (slot.minAt <= slot.maxAt) {
            line.append(QPointF(at(slot.minAt), slot.min));
            line.append(QPointF(at(slot.maxAt), slot.max));
        } else {
            line.append(QPointF(at(slot.maxAt), slot.max));
            line.append(QPointF(at(slot.minAt), slot.min));
        }
    }
    // The last value holds until the next one: carry it to the right edge.
    if (!m_slots.empty() && m_lastAt < now)
        line.append(QPointF(0.0, m_last));

    m_series->replace(line);
    fitValueAxis();
}

void zuValuePlot::fitValueAxis()
{
    if (m_slots.empty())
        return;
    double lo = m_slots.front().min;
    double hi = m_slots.front().max;
    for (const Slot &slot : m_slots) {
        lo = std::min(lo, slot.min);
        hi = std::max(hi, slot.max);
    }
    const double span = hi - lo;
    // A margin of a tenth of the span, and at least 5 % of the magnitude:
    // a nearly constant value gets a calm axis rather than one that magnifies
    // its last digit.
    const double magnitude = std::max(std::abs(lo), std::abs(hi));
    const double pad = std::max(span * 0.1, std::max(0.5, magnitude * 0.05));

    // Keep the current range while it holds the data and is not far too
    // wide, so the axis does not jump with every sample.
    const double currentLo = m_valueAxis->min();
    const double currentHi = m_valueAxis->max();
    const double wanted = span + 2.0 * pad;
    if (currentLo <= lo && hi <= currentHi && currentHi - currentLo <= 4.0 * wanted)
        return;
    // Round steps (1, 2, 2.5 or 5 times a power of ten) and three to five
    // ticks: readable labels on a small plot.
    // Values that never cross zero get an axis that does not either.
    const double low = lo >= 0.0 ? std::max(0.0, lo - pad) : lo - pad;
    const double high = hi <= 0.0 ? std::min(0.0, hi + pad) : hi + pad;
    double step = niceStep((high - low) / 3.0);
    double first = std::floor(low / step) * step;
    double last = std::ceil(high / step) * step;
    while (std::round((last - first) / step) > 4.0) {
        step = niceStep(step * 1.01);
        first = std::floor(low / step) * step;
        last = std::ceil(high / step) * step;
    }
    m_valueAxis->setRange(first, last);
    m_valueAxis->setTickCount(int(std::round((last - first) / step)) + 1);
}

QVector<QPointF> zuValuePlot::points() const
{
    return m_series->pointsVector();
}

QPair<double, double> zuValuePlot::valueRange() const
{
    return qMakePair(m_valueAxis->min(), m_valueAxis->max());
}

int zuValuePlot::valueTickCount() const
{
    return m_valueAxis->tickCount();
}
