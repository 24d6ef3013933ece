#pragma once

#include "zutools_global.h"

#include <QColor>
#include <QFrame>
#include <QHash>
#include <QPointer>

#include <vector>

class ComponentBase;
class ObjectBase;
class QElapsedTimer;
class QHBoxLayout;
class QLabel;
class zuValuePlot;

// One created component in the module window: its objects with their values,
// and a live plot beside each numeric output. Values arrive through the
// component's events; the view only marks what changed (and records plotted
// values with their time), and refresh() shows it, so the window decides how
// often to repaint. While the component is not live its values are drawn as
// stale (grey and italic, a "stale" marker by the title, a tooltip that says
// why) and its plots show a gap.
class ZUTOOLS_EXPORT zuComponentView : public QFrame
{
    Q_OBJECT

public:
    // clock: the window's monotonic time base for plot samples.
    zuComponentView(ComponentBase *component, const QElapsedTimer *clock,
                    QWidget *parent = nullptr);
    ~zuComponentView() override;

    ComponentBase *component() const { return m_component; }
    quint16 componentId() const { return m_componentId; }

    // Shows the values that changed since the last call; redraws the plots
    // when plots is set. Returns whether a plot still holds samples or gaps,
    // that is whether its time axis has to keep moving.
    bool refresh(qint64 now, bool plots);

    // Widgets of one object, for whoever inspects the view.
    QLabel *valueLabel(const QString &objectName) const;
    QLabel *titleLabel() const { return m_title; }
    // Shown while the component is not live.
    QLabel *staleMarker() const { return m_staleMarker; }
    // The values are drawn as stale (as of the last refresh).
    bool isStale() const { return m_stale; }
    zuValuePlot *plot(const QString &objectName) const;

Q_SIGNALS:
    // Something changed that refresh() will show.
    void changed();

private:
    struct Row
    {
        ObjectBase *object = nullptr;
        QLabel *value = nullptr;
        zuValuePlot *plot = nullptr;
        bool setting = false;
        bool dirty = true;
    };

    void objectTouched(const QString &name);
    void liveChanged();
    void updateTitle();
    void showLiveness();

    QPointer<ComponentBase> m_component;
    quint16 m_componentId = 0;
    const QElapsedTimer *m_clock;
    std::vector<Row> m_rows;
    QHash<QString, int> m_rowByName;
    bool m_titleDirty = false;
    bool m_liveDirty = false;
    bool m_stale = false;
    QColor m_muted;
    QLabel *m_title = nullptr;
    QLabel *m_staleMarker = nullptr;
    QHBoxLayout *m_settingsLine = nullptr;
};
