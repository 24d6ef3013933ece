#pragma once

#include "zutools_global.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class GlobalConsoleWidget;
class ModuleBaseAppVRK;
class QAction;
class QLabel;
class QProgressBar;
class QScrollArea;
class QToolButton;
class QVBoxLayout;
class zuComponentList;
class zuComponentView;

// Shows a module and drives its host connection: the module's name, the host
// connection with a reconnect action, the status line the module publishes
// (in the colour of its tone, with a lamp), a "Module" section with the
// widget the module gives for it and the module's own objects (component 0;
// behind a click when there is such a widget), every created component with its objects,
// live values and plots, and the console. Only the components in sight have
// views (zuComponentList), so a module with thousands of components costs
// the window little more than one with a few. Values follow the components' events; what they
// change is shown at most once every RefreshInterval, so a fast device cannot flood the event loop
// with repaints.
class ZUTOOLS_EXPORT zuWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr int RefreshInterval = 100; // ms
    // After the last of a run of destroyed components: the memory they and
    // their views had goes back to the system (see releaseFreedMemory()).
    static constexpr int ReleaseDelay = 1000; // ms

    explicit zuWindow(ModuleBaseAppVRK *module, QWidget *parent = nullptr);
    ~zuWindow() override;

    ModuleBaseAppVRK *module() const { return m_module; }

    // Asks the module to connect to its host again.
    QAction *reconnectAction() const { return m_reconnect; }
    GlobalConsoleWidget *console() const { return m_console; }
    // The view of a created component while it is in sight (or near it),
    // else null; the views built, in id order.
    zuComponentView *componentView(quint16 id) const;
    QList<zuComponentView *> componentViews() const;
    zuComponentList *componentList() const { return m_list; }
    // The module's own objects, and the widget the module gave the window
    // (null for none); both go with the module.
    zuComponentView *moduleView() const { return m_moduleView; }
    QWidget *moduleWidget() const { return m_moduleWidget; }
    // Scrolls the component list so that the component is in sight (its
    // view is built then).
    void showComponent(quint16 id);

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showHostState();
    void showStatusText();
    void addComponent(quint16 id);
    void removeComponent(quint16 id);
    void scheduleRefresh();
    void refresh();
    void updatePlaceholder();
    void buildModuleSection(QVBoxLayout *layout);
    void dropModuleSection();
    void showModuleView(bool shown);
    void updateShownRange();
    void releaseFreedMemory();

    QPointer<ModuleBaseAppVRK> m_module;
    QElapsedTimer m_clock;
    QTimer m_refreshTimer;
    QTimer m_releaseTimer;
    zuComponentList *m_list = nullptr;
    QWidget *m_moduleSection = nullptr;
    zuComponentView *m_moduleView = nullptr;
    QToolButton *m_moduleViewToggle = nullptr;
    QPointer<QWidget> m_moduleWidget;

    QLabel *m_hostState = nullptr;
    QLabel *m_statusLamp = nullptr;
    QLabel *m_statusText = nullptr;
    QProgressBar *m_busy = nullptr;
    QAction *m_reconnect = nullptr;
    QLabel *m_placeholder = nullptr;
    QScrollArea *m_scroll = nullptr;
    GlobalConsoleWidget *m_console = nullptr;
};
