/*
 * Builds all fixed widgets once in the constructor and lets signals drive the rest. The module's
 * signals update the host line, the status line and the set of component views; a view's changed
 * signal starts one shared timer. On each tick refresh() hands every view the same clock time, and
 * it stops the timer when no view has anything left to move. m_module is a guarded pointer that
 * becomes null when the module is destroyed, so the handlers test it first. m_views is keyed by
 * component id, and its key order is also the order on screen.
 */
#include "zuwindow.h"

#include "componentbase.h"
#include "globalconsolewidget.h"
#include "modulebaseappvrk.h"
#include "zucomponentview.h"
#include "zucontrast.h"

#include <QAction>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QSplitter>
#include <QToolButton>
#include <QVBoxLayout>

// A null module is allowed and leaves a window without components and with reconnect disabled. The
// order of steps counts: widgets first, since the slots write to them, then the signals, then the
// components that exist already, and tryConnect() last, so that the state changes it causes are
// seen.
zuWindow::zuWindow(ModuleBaseAppVRK *module, QWidget *parent)
    : QWidget(parent)
    , m_module(module)
{
    // Started before any view exists, because views receive a pointer to this clock and elapsed()
    // is undefined until start().
    m_clock.start();
    const QString name = m_module ? m_module->moduleName() : QString();
    setWindowTitle(name);

    // Header: name, host connection, the module's own status line.
    auto *title = new QLabel(name, this);
    title->setObjectName(QStringLiteral("moduleName"));
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    title->setFont(titleFont);

    m_hostState = new QLabel(this);
    m_hostState->setObjectName(QStringLiteral("hostState"));
    m_statusText = new QLabel(this);
    m_statusText->setObjectName(QStringLiteral("statusText"));
    // The module's words as they stand, whatever characters they hold.
    m_statusText->setTextFormat(Qt::PlainText);
    m_statusText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_statusText->setWordWrap(true);

    m_busy = new QProgressBar(this);
    m_busy->setObjectName(QStringLiteral("busyIndicator"));
    // Equal limits of zero make the bar show endless activity instead of a percentage.
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->setFixedSize(64, 10);
    // Hidden when connected without the header moving.
    QSizePolicy busyPolicy = m_busy->sizePolicy();
    busyPolicy.setRetainSizeWhenHidden(true);
    m_busy->setSizePolicy(busyPolicy);

    m_reconnect = new QAction(tr("Reconnect"), this);
    m_reconnect->setObjectName(QStringLiteral("reconnect"));
    m_reconnect->setToolTip(tr("Connect to the host again"));
    m_reconnect->setShortcut(QKeySequence::Refresh);
    connect(m_reconnect, &QAction::triggered, this, [this] {
        if (m_module)
            m_module->tryConnect();
    });
    auto *reconnectButton = new QToolButton(this);
    // This also adds the action to the button, which brings its shortcut into the window and makes
    // the button follow the action's enabled state.
    reconnectButton->setDefaultAction(m_reconnect);
    reconnectButton->setToolButtonStyle(Qt::ToolButtonTextOnly);

    auto *hostLine = new QHBoxLayout;
    hostLine->addWidget(m_hostState);
    hostLine->addWidget(m_busy);
    hostLine->addStretch(1);
    auto *header = new QGridLayout;
    header->addWidget(title, 0, 0);
    header->addWidget(reconnectButton, 0, 1, Qt::AlignRight | Qt::AlignVCenter);
    header->addLayout(hostLine, 1, 0, 1, 2);
    header->addWidget(m_statusText, 2, 0, 1, 2);
    header->setColumnStretch(0, 1);

    // Components, in id order, in a scroll area.
    auto *components = new QWidget;
    m_componentLayout = new QVBoxLayout(components);
    m_placeholder = new QLabel(tr("No components yet: the host creates them."), components);
    m_placeholder->setObjectName(QStringLiteral("placeholder"));
    m_placeholder->setAlignment(Qt::AlignCenter);
    QPalette dim = m_placeholder->palette();
    dim.setColor(QPalette::WindowText, zuContrast::mutedWindowText(dim));
    m_placeholder->setPalette(dim);
    m_componentLayout->addWidget(m_placeholder);
    // The stretch keeps the views at the top. It must remain the last item, as addComponent()
    // inserts at count() - 1 to land just before it.
    m_componentLayout->addStretch(1);
    m_scroll = new QScrollArea;
    m_scroll->setWidget(components);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);

    m_console = new GlobalConsoleWidget;
    auto *splitter = new QSplitter(Qt::Vertical, this);
    splitter->addWidget(m_scroll);
    splitter->addWidget(m_console);
    // The factors share out height gained or lost in later resizing; setSizes() below gives the
    // starting split.
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);
    // The components get most of the height; the console a few lines.
    splitter->setSizes({520, 160});
    splitter->setChildrenCollapsible(false);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(header);
    layout->addWidget(splitter, 1);

    m_refreshTimer.setInterval(RefreshInterval);
    connect(&m_refreshTimer, &QTimer::timeout, this, &zuWindow::refresh);

    if (m_module) {
        connect(m_module, &ModuleBaseAppVRK::hostStateChanged, this, &zuWindow::showHostState);
        connect(m_module, &ModuleBaseAppVRK::statusTextChanged, this, &zuWindow::showStatusText);
        connect(m_module, &ModuleBaseVRK::componentCreated, this, &zuWindow::addComponent);
        connect(m_module, &ModuleBaseVRK::componentDestroyed, this, &zuWindow::removeComponent);
        // Guarded pointers are already cleared when destroyed() is emitted, so showHostState()
        // takes its "no module" branch here.
        connect(m_module, &QObject::destroyed, this, [this] {
            m_reconnect->setEnabled(false);
            showHostState();
        });
        // Components created before this window sent their signal too early for it to hear, so
        // they are added by hand.
        for (auto it = m_module->componentMap.cbegin(); it != m_module->componentMap.cend(); ++it)
            addComponent(it.key());
    } else {
        m_reconnect->setEnabled(false);
    }
    // The signals report changes only, so the starting state is shown explicitly.
    showHostState();
    showStatusText();
    resize(960, 720);

    // The window drives the module's host connection.
    if (m_module)
        m_module->tryConnect();
}

zuWindow::~zuWindow() = default;

void zuWindow::showHostState()
{
    QString state;
    // Stays invalid when there is no module; the text is then shown without a colour span.
    QColor colour;
    bool connected = false;
    if (!m_module) {
        state = tr("no module");
    } else {
        switch (m_module->hostState()) {
        case ModuleBaseAppVRK::HostDisconnected:
            state = tr("not connected");
            colour = QColor(0xb0, 0x30, 0x20);
            break;
        case ModuleBaseAppVRK::HostConnecting:
            state = tr("connecting\u2026");
            colour = QColor(0x94, 0x58, 0x00);
            break;
        case ModuleBaseAppVRK::HostConnected:
            state = tr("connected");
            colour = QColor(0x20, 0x70, 0x30);
            connected = true;
            break;
        }
    }
    // The label detects rich text by itself, so the address is escaped to keep its characters from
    // being read as markup.
    const QString where = m_module
        ? QStringLiteral("%1:%2").arg(m_module->hostAddress(), m_module->hostPort()).toHtmlEscaped()
        : QString();
    // Red, amber and green as far as the background lets them stay readable.
    const QString shown = colour.isValid()
        ? QStringLiteral("<span style=\"color:%1\">%2</span>")
              .arg(zuContrast::readable(colour, palette().color(QPalette::Window)).name(),
                   state.toHtmlEscaped())
        : state.toHtmlEscaped();
    // Passing both arguments in one call fills the places in a single pass, so a percent sign in
    // the address is not taken for a place marker.
    m_hostState->setText(tr("Host %1: %2").arg(where, shown));
    m_hostState->setProperty("connected", connected);
    // Shown while disconnected as well as while connecting, but not when there is no module to
    // wait for.
    m_busy->setVisible(!connected && m_module);
}

void zuWindow::showStatusText()
{
    const QString text = m_module ? m_module->statusText() : QString();
    // An empty line keeps its height, so the layout does not jump.
    m_statusText->setText(text.isEmpty() ? QStringLiteral(" ") : text);
}

// Does nothing for an id that already has a view or that the module has no component for, so
// repeated calls do no harm.
void zuWindow::addComponent(quint16 id)
{
    if (!m_module || m_views.contains(id))
        return;
    ComponentBase *component = m_module->componentMap.value(id);
    if (!component)
        return;
    auto *view = new zuComponentView(component, &m_clock);
    connect(view, &zuComponentView::changed, this, &zuWindow::scheduleRefresh);
    // Components the framework deletes without a componentDestroyed (the
    // module's own destructor) go too.
    connect(component, &QObject::destroyed, this, [this, id] { removeComponent(id); });

    // In id order; the placeholder stays first, the stretch last.
    const auto next = m_views.upperBound(id);
    // With views 2 and 7 the layout holds placeholder, 2, 7, stretch. Id 5 finds 7 as its
    // successor and goes in at index 2; id 9 finds none and goes in at 4 - 1 = 3, before the
    // stretch.
    const int position = next == m_views.end() ? m_componentLayout->count() - 1
                                               : m_componentLayout->indexOf(next.value());
    m_componentLayout->insertWidget(position, view);
    m_views.insert(id, view);
    updatePlaceholder();
    // Fills the new view even if its component sends no event.
    scheduleRefresh();
}

// May run twice for one component, through componentDestroyed and through destroyed(). The second
// time take() yields null, and deleting null does nothing.
void zuWindow::removeComponent(quint16 id)
{
    zuComponentView *view = m_views.take(id);
    // At once: the view holds pointers to the component's objects.
    delete view;
    updatePlaceholder();
}

void zuWindow::updatePlaceholder()
{
    m_placeholder->setVisible(m_views.isEmpty());
}

// A running timer is left alone, because start() would begin its interval again: with events every
// 20 ms, the 100 ms would never run out and nothing would be shown.
void zuWindow::scheduleRefresh()
{
    if (!m_refreshTimer.isActive())
        m_refreshTimer.start();
}

void zuWindow::refresh()
{
    // Read once, so that the plots of all views end at the same moment.
    const qint64 now = m_clock.elapsed();
    const bool plots = isVisible();
    bool live = false;
    // The call must stand to the left of the || operator. The other way round, the views after the
    // first live one would be skipped.
    for (zuComponentView *view : qAsConst(m_views))
        live = view->refresh(now, plots) || live;
    // Running on while a plot's time axis moves; a new event starts it again.
    if (!live)
        m_refreshTimer.stop();
}

// The timer may have stopped while the window was hidden and refresh() was passing false for
// plots, so showing the window schedules a tick that passes true.
void zuWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    scheduleRefresh();
}
