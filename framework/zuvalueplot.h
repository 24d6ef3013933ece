#pragma once

#include "zutools_global.h"

#include <QPair>
#include <QPointF>
#include <QVector>
#include <QWidget>

#include <deque>
#include <memory>
#include <vector>

class QGraphicsRectItem;

namespace QtCharts {
class QChart;
class QChartView;
class QLineSeries;
class QValueAxis;
} // namespace QtCharts

// The samples and gaps of one value over the last Window milliseconds, kept
// apart from any chart: a window records every plotted value of every
// component here, and builds a chart only for the components it shows. The
// samples are kept in Bucket-wide slots as their minimum and maximum, so
// memory stays bounded however fast the value changes, and samples older
// than two windows go as new ones arrive, drawn or not.
//
// While the value is not live (its device cannot be reached) it takes no
// samples; the time it was not live is a gap, and the line resumes with the
// first sample after it is live again. Each stretch of line between gaps is
// kept apart; at most MaxStretches are kept, the oldest go first.
class ZUTOOLS_EXPORT zuValueHistory
{
public:
    static constexpr qint64 Window = 30000; // ms
    static constexpr qint64 Bucket = 100; // ms
    static constexpr int MaxStretches = 32;

    // Times in ms on one monotonic clock. A non-finite value is ignored, and
    // so is every value while the history is not live.
    void addSample(qint64 time, double value);
    // From time on the value is live again, or not.
    void setLive(qint64 time, bool live);
    bool isLive() const { return m_live; }
    // Drops samples and gaps older than Window before now.
    void prune(qint64 now);

    int sampleCount() const { return m_sampleCount; }
    bool hasSamples() const { return m_sampleCount > 0; }
    bool isMoving() const { return hasSamples() || !m_gaps.empty(); }

    // As of now (after prune(now)): one line per stretch (x in seconds before
    // now), the gaps from and to in seconds before now, and the values' range
    // (false when there is none).
    QVector<QVector<QPointF>> lines(qint64 now) const;
    QVector<QPair<double, double>> gaps(qint64 now) const;
    bool valueBounds(double *lo, double *hi) const;

private:
    struct Slot
    {
        qint64 index = 0; // time / Bucket
        double min = 0.0;
        double max = 0.0;
        qint64 minAt = 0;
        qint64 maxAt = 0;
        double last = 0.0;
        qint64 lastAt = 0;
        int count = 0;
        bool startsStretch = false;
    };
    struct Gap
    {
        qint64 from = 0;
        qint64 to = 0; // while open: unknown yet
        bool open = true;
    };

    void popFrontSlot();
    void dropOlderThan(qint64 oldest);

    std::deque<Slot> m_slots;
    int m_sampleCount = 0;
    int m_stretchCount = 0;
    std::deque<Gap> m_gaps;
    bool m_live = true;
    // The next sample starts a new stretch: there was a gap since the last.
    bool m_breakPending = false;
};

// A small live plot of one value's history, drawn with Qt Charts. Samples go
// in as they arrive (addSample, cheap); the chart is rebuilt only on
// redraw(), which the window calls at a capped rate. A gap is shaded, and no
// line crosses it; each stretch of line is a series of its own (Qt Charts
// draws no gaps within one).
//
// The plot keeps a history of its own, or shows one it is given (a window's,
// which outlives the plot).
class ZUTOOLS_EXPORT zuValuePlot : public QWidget
{
    Q_OBJECT

public:
    static constexpr qint64 Window = zuValueHistory::Window;
    static constexpr qint64 Bucket = zuValueHistory::Bucket;
    static constexpr int MaxStretches = zuValueHistory::MaxStretches;

    explicit zuValuePlot(QWidget *parent = nullptr);
    explicit zuValuePlot(std::shared_ptr<zuValueHistory> history, QWidget *parent = nullptr);
    ~zuValuePlot() override;

    zuValueHistory *history() const { return m_history.get(); }

    // Times in ms on one monotonic clock. A non-finite value is ignored, and
    // so is every value while the plot is not live.
    void addSample(qint64 time, double value) { m_history->addSample(time, value); }
    // From time on the value is live again, or not.
    void setLive(qint64 time, bool live) { m_history->setLive(time, live); }
    bool isLive() const { return m_history->isLive(); }
    // Drops samples and gaps older than Window before now and rebuilds the
    // lines, the time axis ending at now (-30 s .. 0 s).
    void redraw(qint64 now);

    // Samples within the window as of the last addSample or redraw.
    int sampleCount() const { return m_history->sampleCount(); }
    bool hasSamples() const { return m_history->hasSamples(); }
    // Whether a later redraw still moves something: samples or gaps within
    // the window, or a gap that is open now.
    bool isMoving() const { return m_history->isMoving(); }

    // The lines as last drawn (x in seconds before now), one per stretch, and
    // all their points in one list.
    QVector<QVector<QPointF>> stretches() const;
    QVector<QPointF> points() const;
    // The gaps as last drawn: from and to, in seconds before now.
    QVector<QPair<double, double>> gaps() const { return m_drawnGaps; }
    // The value axis range as last drawn.
    QPair<double, double> valueRange() const;
    int valueTickCount() const;

    QtCharts::QChartView *chartView() const { return m_view; }
    QtCharts::QChart *chart() const { return m_chart; }

private:
    void fitValueAxis();
    QtCharts::QLineSeries *series(int index);
    void placeGapShades();

    std::shared_ptr<zuValueHistory> m_history;
    QtCharts::QChart *m_chart = nullptr;
    QtCharts::QChartView *m_view = nullptr;
    std::vector<QtCharts::QLineSeries *> m_series;
    std::vector<QGraphicsRectItem *> m_shades;
    QVector<QPair<double, double>> m_drawnGaps;
    QtCharts::QValueAxis *m_timeAxis = nullptr;
    QtCharts::QValueAxis *m_valueAxis = nullptr;
};
