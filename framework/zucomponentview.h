#pragma once

#include "zutools_global.h"

#include <QColor>
#include <QFrame>
#include <QHash>
#include <QMap>
#include <QPointer>
#include <QTimer>

#include <map>
#include <memory>
#include <utility>
#include <vector>

class ComponentBase;
class ObjectBase;
class QElapsedTimer;
class QHBoxLayout;
class QLabel;
class zuValueHistory;
class zuValuePlot;

// What a window keeps of a component whether or not it shows it: the history
// of each plotted value, recorded from the component's events with their
// time, so that a view built later (when the component scrolls into sight)
// draws the last 30 s. A history is made with the first sample of its value
// (or when a view asks for it): a component nobody looks at whose values do
// not move costs no more than this object.
class ZUTOOLS_EXPORT zuComponentRecord : public QObject
{
    Q_OBJECT

public:
    zuComponentRecord(ComponentBase *component, const QElapsedTimer *clock,
                      QObject *parent = nullptr);
    ~zuComponentRecord() override;

    ComponentBase *component() const { return m_component; }
    quint16 componentId() const { return m_componentId; }
    const QElapsedTimer *clock() const { return m_clock; }

    // The history of one of the component's plotted objects, made if it has
    // none yet; null for an object that is not plotted.
    std::shared_ptr<zuValueHistory> history(ObjectBase *object);
    // Whether any of its values was plotted since a view last drew it.
    bool hasHistory() const;

Q_SIGNALS:
    // A plotted value took a sample or its liveness changed.
    void changed();

private:
    struct Plotted
    {
        ObjectBase *object = nullptr;
        std::shared_ptr<zuValueHistory> history;
    };

    void objectTouched(const QString &name);
    void liveChanged();
    Plotted *plotted(ObjectBase *object);

    QPointer<ComponentBase> m_component;
    quint16 m_componentId = 0;
    const QElapsedTimer *m_clock;
    std::vector<Plotted> m_plotted;
    // Since when the component is not live (a history made later starts
    // with that gap), or -1 while it is.
    qint64 m_notLiveSince = -1;
};

// One created component in the module window: its objects with their values,
// and a live plot beside each numeric output. Values arrive through the
// component's events; the view only marks what changed (its record keeps the
// plotted values with their time), and refresh() shows it, so the window
// decides how often to repaint. While the component is not live its values are drawn as
// stale (grey and italic, a "stale" marker by the title, a tooltip that says
// why) and its plots show a gap; while it awaits its first reading its outputs
// are drawn so too, marked "not yet read". The component's warning, if it has
// one, stands under the title.
class ZUTOOLS_EXPORT zuComponentView : public QFrame
{
    Q_OBJECT

public:
    // clock: the window's monotonic time base for plot samples. The view
    // keeps a record of its own.
    zuComponentView(ComponentBase *component, const QElapsedTimer *clock,
                    QWidget *parent = nullptr);
    // A view of a recorded component: its plots draw the record's histories,
    // which outlive the view.
    explicit zuComponentView(zuComponentRecord *record, QWidget *parent = nullptr);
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
    // The outputs are drawn as not yet read (as of the last refresh).
    bool isNotYetRead() const { return m_notYetRead; }
    // The component's warning; hidden while it has none.
    QLabel *warningLabel() const { return m_warning; }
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

    void build(zuComponentRecord *record);
    void objectTouched(const QString &name);
    void liveChanged();
    void awaitingReadingChanged();
    void updateTitle();
    void showLiveness();
    void showWarning();

    QPointer<ComponentBase> m_component;
    quint16 m_componentId = 0;
    std::vector<Row> m_rows;
    QHash<QString, int> m_rowByName;
    bool m_titleDirty = false;
    bool m_liveDirty = false;
    bool m_warningDirty = false;
    bool m_stale = false;
    bool m_notYetRead = false;
    bool m_plotsDrawn = false;
    QColor m_muted;
    QLabel *m_title = nullptr;
    QLabel *m_staleMarker = nullptr;
    QLabel *m_warning = nullptr;
    QHBoxLayout *m_settingsLine = nullptr;
};

// The created components of a module window, one view each, in id order, of
// which only those in or near the part of the list that is shown are built:
// a window with ten thousand components builds no more views than one with
// ten, and creating one more costs the same with either. Every component is
// recorded (zuComponentRecord) so that a view built when it scrolls into
// sight draws its values and its last 30 s.
//
// The list is as tall as all its views together. It keeps each component's
// height in a Fenwick tree over the component ids, so that where a component
// starts, which one lies at a given height and the whole height are known in
// O(log n) however many components come and go. A component whose view is
// not built is as tall as the last view of its class measured; for a class
// not seen yet the list builds one to measure it.
class ZUTOOLS_EXPORT zuComponentList : public QWidget
{
    Q_OBJECT

public:
    static constexpr int Spacing = 6; // px between views
    // A destroyed component's place closes this long after it goes, with
    // those of every other destroyed meanwhile: a host that destroys a
    // thousand components from the top costs a few layouts, not a thousand
    // views built and painted.
    static constexpr int CloseUpDelay = 50; // ms

    explicit zuComponentList(const QElapsedTimer *clock, QWidget *parent = nullptr);
    ~zuComponentList() override;

    void addComponent(ComponentBase *component);
    void removeComponent(quint16 id);
    bool contains(quint16 id) const { return m_entries.count(id) > 0; }
    int count() const { return int(m_entries.size()); }

    // The built view of a component, or null while it is out of sight.
    zuComponentView *view(quint16 id) const { return m_views.value(id); }
    // The built views, in id order.
    QList<zuComponentView *> views() const;
    zuComponentRecord *record(quint16 id) const;
    // Where the component's view starts in the list, and how tall it is
    // (spacing included); -1 for one the list does not hold.
    int top(quint16 id) const;
    int entryHeight(quint16 id) const;

    // The part of the list the window shows, in the list's coordinates:
    // views are built for it and half of its height around it; those farther
    // than twice its height go.
    void setShownRange(int top, int height);

    // Shows what changed in the built views (see zuComponentView::refresh).
    bool refresh(qint64 now, bool plots);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    // Something changed that refresh() will show.
    void changed();
    // The list grew or shrank (a component more or fewer, a view measured).
    void heightChanged();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Entry
    {
        std::unique_ptr<zuComponentRecord> record;
        quint32 classId = 0;
        int height = 0;
    };

    // The Fenwick tree over ids 1..65535 (index = id; TreeSize a power of
    // two for the search).
    static constexpr int TreeSize = 65536;
    void addHeight(quint16 id, int delta);
    int heightUpTo(int index) const;
    int heightBefore(quint16 id) const { return heightUpTo(int(id) - 1); }
    int totalHeight() const { return heightUpTo(TreeSize); }
    // The id whose view spans y (or the first after it); 0 for none.
    quint16 idAt(int y) const;

    void setHeight(quint16 id, Entry &entry, int height);
    int measuredHeight(zuComponentView *view) const;
    zuComponentView *buildView(quint16 id, Entry &entry);
    void place(quint16 id, zuComponentView *view, const Entry &entry);
    // Whether something at y can move or be a view that is kept.
    bool nearShown(int y) const;
    // Builds, places and drops views for the shown range.
    void layoutViews();
    void scheduleLayout();
    void updateHeight();

    const QElapsedTimer *m_clock;
    std::map<quint16, Entry> m_entries;
    QHash<quint16, zuComponentView *> m_views;
    QHash<quint32, int> m_classHeight;
    QTimer m_layoutTimer;
    std::vector<int> m_tree;
    int m_height = 0;
    int m_shownTop = 0;
    int m_shownHeight = 720;
};
