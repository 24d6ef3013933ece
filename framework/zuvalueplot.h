#pragma once

#include "zutools_global.h"

#include <QPair>
#include <QPointF>
#include <QVector>
#include <QWidget>

#include <deque>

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
class ZUTOOLS_EXPORT zuValuePlot : public QWidget
{
    Q_OBJECT

public:
    static constexpr qint64 Window = 30000; // ms
    static constexpr qint64 Bucket = 100; // ms

    explicit zuValuePlot(QWidget *parent = nullptr);
    ~zuValuePlot() override;

    // Times in ms on one monotonic clock. A non-finite value is ignored.
    void addSample(qint64 time, double value);
    // Drops samples older than Window before now and rebuilds the line, the
    // time axis ending at now (-30 s .. 0 s).
    void redraw(qint64 now);

    // Samples within the window as of the last addSample or redraw.
    int sampleCount() const { return m_sampleCount; }
    bool hasSamples() const { return m_sampleCount > 0; }
    // The line as last drawn (x in seconds before now).
    QVector<QPointF> points() const;
    // The value axis range as last drawn.
    QPair<double, double> valueRange() const;
    int valueTickCount() const;

    QtCharts::QChartView *chartView() const { return m_view; }

private:
    struct Slot
    {
        qint64 index = 0; // time / Bucket
        double min = 0.0;
        double max = 0.0;
        qint64 minAt = 0;
        qint64 maxAt = 0;
        int count = 0;
    };

    void prune(qint64 now);
    void fitValueAxis();

    std::deque<Slot> m_slots;
    int m_sampleCount = 0;
    double m_last = 0.0;
    qint64 m_lastAt = 0;

    QtCharts::QChart *m_chart = nullptr;
    QtCharts::QChartView *m_view = nullptr;
    QtCharts::QLineSeries *m_series = nullptr;
    QtCharts::QValueAxis *m_timeAxis = nullptr;
    QtCharts::QValueAxis *m_valueAxis = nullptr;
};
