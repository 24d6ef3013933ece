#pragma once

#include "zutools_global.h"

#include <QBrush>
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
// A value holds until the next one: the line is drawn in steps, and a value
// older than the window that still holds (nothing came since) is carried in
// from the window's left edge, so that a constant value stays in view.
//
// While the value is not live (its device cannot be reached) it takes no
// samples, and while it has no digits (NaN: not read) it has no value; either
// time is a gap, and the line resumes with the first sample after it. Each
// stretch of line between gaps is kept apart; at most MaxStretches are kept,
// the oldest go first.
class ZUTOOLS_EXPORT zuValueHistory
{
public:
    static constexpr qint64 Window = 30000; // ms
    static constexpr qint64 Bucket = 100; // ms
    static constexpr int MaxStretches = 32;

    // Times in ms on one monotonic clock. A non-finite value means that
    // there is none from time on (a gap until the next finite one); every
    // value is ignored while the history is not live.
    void addSample(qint64 time, double value);
    // From time on the value is live again, or not.
    void setLive(qint64 time, bool live);
    bool isLive() const { return m_live; }
    // Whether a line is drawn at all now: live, with a value.
    bool hasValueNow() const { return !gapOpen(); }
    // Drops samples and gaps older than Window before now.
    void prune(qint64 now);

    // Samples within the window (a value carried in from before it is not
    // one of them).
    int sampleCount() const { return m_sampleCount; }
    bool hasSamples() const { return m_sampleCount > 0; }
    // Whether a later redraw draws something else: samples or gaps within
    // the window. A carried value alone is a flat line that does not move.
    bool isMoving() const { return hasSamples() || !m_gaps.empty(); }

    // As of now (after prune(now)): one line per stretch (x in seconds before
    // now, drawn in steps), the gaps from and to in seconds before now, and
    // the values' range (false when there is none).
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
    // The last value of the samples pruned, which holds into the window
    // until the first slot (joinsFront: the same stretch), a gap or now.
    struct Carry
    {
        bool valid = false;
        bool joinsFront = false;
        double value = 0.0;
        qint64 at = 0;
    };

    bool gapOpen() const { return !m_live || m_unread; }
    void updateGap(qint64 time, bool wasOpen);
    void popFrontSlot();
    void dropOlderThan(qint64 oldest);
    // Where a value set at time stops holding without a later sample: the
    // start of the first gap from then on, or -1 for none.
    qint64 gapAfter(qint64 time) const;

    std::deque<Slot> m_slots;
    int m_sampleCount = 0;
    int m_stretchCount = 0;
    std::deque<Gap> m_gaps;
    Carry m_carry;
    bool m_live = true;
    // The last value had no digits: there is none until the next.
    bool m_unread = false;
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

    // Times in ms on one monotonic clock. A non-finite value means there is
    // none from then on (a gap); every value is ignored while not live.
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

    // What a gap is filled with, on a plot drawn in palette's colours.
    static QBrush gapBrush(const QPalette &palette);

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
