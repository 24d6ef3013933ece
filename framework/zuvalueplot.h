#pragma once

#include "zutools_global.h"

#include <QPair>
#include <QPointF>
#include <QVector>
#include <QWidget>

#include <deque>
#include <vector>

class QGraphicsRectItem;

namespace QtCharts {
class QChart;
class QChartView;
class QLineSeries;
class QValueAxis;
} // namespace QtCharts

// A small live plot of one value over the last Window milliseconds, drawn
// with Qt Charts. Samples go in as they arrive (addSample, cheap); the chart
// is rebuilt only on redraw(), which the window calls at a capped rate. The
// samples are kept in Bucket-wide slots as their minimum and maximum, so
// memory and drawing stay bounded however fast the value changes.
//
// While the value is not live (its device cannot be reached) the plot takes
// no samples; the time it was not live is a gap: shaded, and no line crosses
// it. The line resumes with the first sample after it is live again. Each
// stretch of line between gaps is a series of its own (Qt Charts draws no
// gaps within one); at most MaxStretches are kept, the oldest go first.
class ZUTOOLS_EXPORT zuValuePlot : public QWidget
{
    Q_OBJECT

public:
    static constexpr qint64 Window = 30000; // ms
    static constexpr qint64 Bucket = 100; // ms
    static constexpr int MaxStretches = 32;

    explicit zuValuePlot(QWidget *parent = nullptr);
    ~zuValuePlot() override;

    // Times in ms on one monotonic clock. A non-finite value is ignored, and
    // so is every value while the plot is not live.
    void addSample(qint64 time, double value);
    // From time on the value is live again, or not.
    void setLive(qint64 time, bool live);
    bool isLive() const { return m_live; }
    // Drops samples and gaps older than Window before now and rebuilds the
    // lines, the time axis ending at now (-30 s .. 0 s).
    void redraw(qint64 now);

    // Samples within the window as of the last addSample or redraw.
    int sampleCount() const { return m_sampleCount; }
    bool hasSamples() const { return m_sampleCount > 0; }
    // Whether a later redraw still moves something: samples or gaps within
    // the window, or a gap that is open now.
    bool isMoving() const { return hasSamples() || !m_gaps.empty(); }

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
    void prune(qint64 now);
    void fitValueAxis();
    QtCharts::QLineSeries *series(int index);
    void placeGapShades();

    std::deque<Slot> m_slots;
    int m_sampleCount = 0;
    int m_stretchCount = 0;
    std::deque<Gap> m_gaps;
    bool m_live = true;
    // The next sample starts a new stretch: there was a gap since the last.
    bool m_breakPending = false;

    QtCharts::QChart *m_chart = nullptr;
    QtCharts::QChartView *m_view = nullptr;
    std::vector<QtCharts::QLineSeries *> m_series;
    std::vector<QGraphicsRectItem *> m_shades;
    QVector<QPair<double, double>> m_drawnGaps;
    QtCharts::QValueAxis *m_timeAxis = nullptr;
    QtCharts::QValueAxis *m_valueAxis = nullptr;
};
