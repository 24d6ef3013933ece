#pragma once

#include "zutools_global.h"

#include <QElapsedTimer>
#include <QMap>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class GlobalConsoleWidget;
class ModuleBaseAppVRK;
class QAction;
class QLabel;
class QProgressBar;
class QScrollArea;
class QVBoxLayout;
class zuComponentView;

// Shows a module and drives its host connection: the module's name, the host
// connection with a reconnect action, the status line the module publishes,
// every created component with its objects, live values and plots, and the
// console. Values follow the components' events; what they change is shown
// at most once every RefreshInterval, so a fast device cannot flood the
// event loop with repaints.
class ZUTOOLS_EXPORT zuWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr int RefreshInterval = 100; // ms

    explicit zuWindow(ModuleBaseAppVRK *module, QWidget *parent = nullptr);
    ~zuWindow() override;

    ModuleBaseAppVRK *module() const { return m_module; }

    // Asks the module to connect to its host again.
    QAction *reconnectAction() const { return m_reconnect; }
    GlobalConsoleWidget *console() const { return m_console; }
    zuComponentView *componentView(quint16 id) const { return m_views.value(id); }
    QList<zuComponentView *> componentViews() const { return m_views.values(); }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void showHostState();
    void showStatusText();
    void addComponent(quint16 id);
    void removeComponent(quint16 id);
    void scheduleRefresh();
    void refresh();
    void updatePlaceholder();

    QPointer<ModuleBaseAppVRK> m_module;
    QElapsedTimer m_clock;
    QTimer m_refreshTimer;
    QMap<quint16, zuComponentView *> m_views;

    QLabel *m_hostState = nullptr;
    QLabel *m_statusText = nullptr;
    QProgressBar *m_busy = nullptr;
    QAction *m_reconnect = nullptr;
    QVBoxLayout *m_componentLayout = nullptr;
    QLabel *m_placeholder = nullptr;
    QScrollArea *m_scroll = nullptr;
    GlobalConsoleWidget *m_console = nullptr;
};
