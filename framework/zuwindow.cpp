#include "zuwindow.h"

#include "componentbase.h"
#include "globalconsolewidget.h"
#include "modulebaseappvrk.h"
#include "zucomponentview.h"
#include "zucontrast.h"

#include <QAction>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QToolButton>
#include <QVBoxLayout>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// Green, amber and red, as the host line and the status line draw them
// (each made as dark or light as the background needs); invalid for text
// in the window's own colour.
QColor stateColour(ModuleBaseAppVRK::StatusTone tone)
{
    switch (tone) {
    case ModuleBaseAppVRK::StatusGood:
        return QColor(0x20, 0x70, 0x30);
    case ModuleBaseAppVRK::StatusWaiting:
        return QColor(0x94, 0x58, 0x00);
    case ModuleBaseAppVRK::StatusBad:
        return QColor(0xb0, 0x30, 0x20);
    case ModuleBaseAppVRK::StatusNeutral:
        break;
    }
    return QColor();
}

} // namespace

zuWindow::zuWindow(ModuleBaseAppVRK *module, QWidget *parent)
    : QWidget(parent)
    , m_module(module)
{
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
    // The status line's state at a glance: a lamp in its colour (not by
    // colour alone: the words say it too).
    m_statusLamp = new QLabel(this);
    m_statusLamp->setObjectName(QStringLiteral("statusIndicator"));
    m_statusLamp->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    m_statusText = new QLabel(this);
    m_statusText->setObjectName(QStringLiteral("statusText"));
    // The module's words as they stand, whatever characters they hold.
    m_statusText->setTextFormat(Qt::PlainText);
    m_statusText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_statusText->setWordWrap(true);

    m_busy = new QProgressBar(this);
    m_busy->setObjectName(QStringLiteral("busyIndicator"));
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
    auto *statusLine = new QHBoxLayout;
    statusLine->setSpacing(6);
    statusLine->addWidget(m_statusLamp, 0, Qt::AlignTop);
    statusLine->addWidget(m_statusText, 1);
    header->addLayout(statusLine, 2, 0, 1, 2);
    header->setColumnStretch(0, 1);

    // The module's own section, then the components in id order, in one
    // scroll area.
    auto *components = new QWidget;
    // As the list: a taller list repaints only what comes into sight.
    components->setAttribute(Qt::WA_StaticContents);
    auto *componentLayout = new QVBoxLayout(components);
    if (m_module)
        buildModuleSection(componentLayout);
    m_placeholder = new QLabel(tr("No components yet: the host creates them."), components);
    m_placeholder->setObjectName(QStringLiteral("placeholder"));
    m_placeholder->setAlignment(Qt::AlignCenter);
    QPalette dim = m_placeholder->palette();
    dim.setColor(QPalette::WindowText, zuContrast::mutedWindowText(dim));
    m_placeholder->setPalette(dim);
    componentLayout->addWidget(m_placeholder);
    m_list = new zuComponentList(&m_clock, components);
    componentLayout->addWidget(m_list);
    componentLayout->addStretch(1);
    connect(m_list, &zuComponentList::changed, this, &zuWindow::scheduleRefresh);
    m_scroll = new QScrollArea;
    m_scroll->setWidget(components);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // Which components are in sight follows the scrolling, the viewport's
    // size and where the list sits below the module's section.
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &zuWindow::updateShownRange);
    m_scroll->viewport()->installEventFilter(this);
    // A taller list resizes the scroll area's widget at once, a shorter one
    // does not: the scroll area is asked to fit it again (Qt compresses the
    // requests into one).
    connect(m_list, &zuComponentList::heightChanged, this,
            [this] { QCoreApplication::postEvent(m_scroll, new QEvent(QEvent::LayoutRequest)); });
    m_list->installEventFilter(this);

    m_console = new GlobalConsoleWidget;
    auto *splitter = new QSplitter(Qt::Vertical, this);
    splitter->addWidget(m_scroll);
    splitter->addWidget(m_console);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);
    // The components get most of the height; the console a few lines.
    splitter->setSizes({520, 160});
    splitter->setChildrenCollapsible(false);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(header);
    layout->addWidget(splitter, 1);

    m_releaseTimer.setSingleShot(true);
    m_releaseTimer.setInterval(ReleaseDelay);
    connect(&m_releaseTimer, &QTimer::timeout, this, &zuWindow::releaseFreedMemory);

    m_refreshTimer.setInterval(RefreshInterval);
    connect(&m_refreshTimer, &QTimer::timeout, this, &zuWindow::refresh);

    if (m_module) {
        connect(m_module, &ModuleBaseAppVRK::hostStateChanged, this, &zuWindow::showHostState);
        connect(m_module, &ModuleBaseAppVRK::statusTextChanged, this, &zuWindow::showStatusText);
        connect(m_module, &ModuleBaseVRK::componentCreated, this, &zuWindow::addComponent);
        connect(m_module, &ModuleBaseVRK::componentDestroyed, this, &zuWindow::removeComponent);
        connect(m_module, &QObject::destroyed, this, [this] {
            m_reconnect->setEnabled(false);
            showHostState();
        });
        for (auto it = m_module->componentMap.cbegin(); it != m_module->componentMap.cend(); ++it)
            addComponent(it.key());
    } else {
        m_reconnect->setEnabled(false);
    }
    showHostState();
    showStatusText();
    resize(960, 720);
    updateShownRange();

    // The window drives the module's host connection.
    if (m_module)
        m_module->tryConnect();
}

zuWindow::~zuWindow()
{
    // The module's widget may hold on to the module: it goes first.
    delete m_moduleWidget.data();
}

void zuWindow::buildModuleSection(QVBoxLayout *layout)
{
    ComponentBase *own = m_module->moduleComponent();
    m_moduleWidget = m_module->createModuleWidget(this);
    if (own->objects().isEmpty() && !m_moduleWidget)
        return;
    m_moduleSection = new QWidget;
    m_moduleSection->setObjectName(QStringLiteral("moduleSection"));
    auto *section = new QVBoxLayout(m_moduleSection);
    section->setContentsMargins(0, 0, 0, 0);
    auto *heading = new QLabel(tr("Module"), m_moduleSection);
    heading->setObjectName(QStringLiteral("moduleHeading"));
    QFont headingFont = heading->font();
    headingFont.setBold(true);
    heading->setFont(headingFont);
    auto *headingLine = new QHBoxLayout;
    headingLine->addWidget(heading);
    section->addLayout(headingLine);
    if (m_moduleWidget) {
        // Ours from now on, whatever parent the module gave it.
        m_moduleWidget->setParent(m_moduleSection);
        section->addWidget(m_moduleWidget);
    }
    if (!own->objects().isEmpty()) {
        m_moduleView = new zuComponentView(own, &m_clock, m_moduleSection);
        m_moduleView->setObjectName(QStringLiteral("moduleView"));
        connect(m_moduleView, &zuComponentView::changed, this, &zuWindow::scheduleRefresh);
        // A module with a widget of its own sums its objects up there: they
        // and their plots sit behind a click, so that the components stay
        // in view. Without one they are the section, and shown.
        m_moduleViewToggle = new QToolButton(m_moduleSection);
        m_moduleViewToggle->setObjectName(QStringLiteral("moduleViewToggle"));
        m_moduleViewToggle->setText(tr("Objects and plots"));
        m_moduleViewToggle->setToolTip(
            tr("Show or hide the module's own objects (component 0) with their plots"));
        m_moduleViewToggle->setCheckable(true);
        m_moduleViewToggle->setAutoRaise(true);
        m_moduleViewToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        connect(m_moduleViewToggle, &QToolButton::toggled, this, &zuWindow::showModuleView);
        headingLine->addWidget(m_moduleViewToggle);
    }
    headingLine->addStretch(1);
    auto *components = new QLabel(tr("Components"), m_moduleSection);
    components->setObjectName(QStringLiteral("componentsHeading"));
    components->setFont(headingFont);
    if (m_moduleView) {
        section->addWidget(m_moduleView);
        m_moduleViewToggle->setChecked(!m_moduleWidget);
        showModuleView(m_moduleViewToggle->isChecked());
    }
    section->addWidget(components);
    layout->addWidget(m_moduleSection);
    // Both show the module: they go with it (the component's destroyed
    // comes while the module is being destroyed, its members first).
    connect(own, &QObject::destroyed, this, &zuWindow::dropModuleSection);
}

void zuWindow::dropModuleSection()
{
    delete m_moduleWidget.data();
    delete m_moduleView;
    m_moduleView = nullptr;
    delete m_moduleViewToggle;
    m_moduleViewToggle = nullptr;
}

void zuWindow::showModuleView(bool shown)
{
    if (!m_moduleView)
        return;
    m_moduleView->setVisible(shown);
    m_moduleViewToggle->setArrowType(shown ? Qt::DownArrow : Qt::RightArrow);
    if (shown)
        scheduleRefresh();
}

zuComponentView *zuWindow::componentView(quint16 id) const
{
    return m_list->view(id);
}

QList<zuComponentView *> zuWindow::componentViews() const
{
    return m_list->views();
}

void zuWindow::showComponent(quint16 id)
{
    const int top = m_list->top(id);
    if (top < 0)
        return;
    // The scroll range as of now, components created a moment ago included:
    // the layout requests they posted are handled first.
    if (QLayout *layout = m_scroll->widget()->layout())
        layout->activate();
    QCoreApplication::sendPostedEvents(m_scroll, QEvent::LayoutRequest);
    m_scroll->ensureVisible(0, m_list->y() + top + m_list->entryHeight(id) / 2, 0,
                            m_list->entryHeight(id) / 2);
    // Also before the window is shown, when the scroll bar cannot move yet.
    updateShownRange();
}

void zuWindow::updateShownRange()
{
    // Before the window is shown the viewport has no size of its own yet:
    // the height the window is given stands in for it.
    const QWidget *viewport = m_scroll->viewport();
    const int height = viewport->isVisible() ? viewport->height() : this->height();
    const int top = m_scroll->verticalScrollBar()->value() - m_list->y();
    m_list->setShownRange(top, height);
}

bool zuWindow::eventFilter(QObject *watched, QEvent *event)
{
    if ((watched == m_scroll->viewport() && event->type() == QEvent::Resize)
        || (watched == m_list && event->type() == QEvent::Move))
        updateShownRange();
    return QWidget::eventFilter(watched, event);
}

void zuWindow::showHostState()
{
    QString state;
    QColor colour;
    bool connected = false;
    if (!m_module) {
        state = tr("no module");
    } else {
        switch (m_module->hostState()) {
        case ModuleBaseAppVRK::HostDisconnected:
            state = tr("not connected");
            colour = stateColour(ModuleBaseAppVRK::StatusBad);
            break;
        case ModuleBaseAppVRK::HostConnecting:
            state = tr("connecting\u2026");
            colour = stateColour(ModuleBaseAppVRK::StatusWaiting);
            break;
        case ModuleBaseAppVRK::HostConnected:
            state = tr("connected");
            colour = stateColour(ModuleBaseAppVRK::StatusGood);
            connected = true;
            break;
        }
    }
    const QString where = m_module
        ? QStringLiteral("%1:%2").arg(m_module->hostAddress(), m_module->hostPort()).toHtmlEscaped()
        : QString();
    // Red, amber and green as far as the background lets them stay readable.
    const QString shown = colour.isValid()
        ? QStringLiteral("<span style=\"color:%1\">%2</span>")
              .arg(zuContrast::readable(colour, palette().color(QPalette::Window)).name(),
                   state.toHtmlEscaped())
        : state.toHtmlEscaped();
    m_hostState->setText(tr("Host %1: %2").arg(where, shown));
    m_hostState->setProperty("connected", connected);
    m_busy->setVisible(!connected && m_module);
}

void zuWindow::showStatusText()
{
    const QString text = m_module ? m_module->statusText() : QString();
    // An empty line keeps its height, so the layout does not jump.
    m_statusText->setText(text.isEmpty() ? QStringLiteral(" ") : text);

    const ModuleBaseAppVRK::StatusTone tone
        = m_module ? m_module->statusTone() : ModuleBaseAppVRK::StatusNeutral;
    const QColor colour = stateColour(tone);
    const QColor background = palette().color(QPalette::Window);
    // Lit in the state's colour; hollow and grey while nothing is under way.
    m_statusLamp->setText(text.isEmpty()         ? QString()
                              : colour.isValid() ? QStringLiteral("\u25cf")
                                                 : QStringLiteral("\u25cb"));
    QPalette lamp = palette();
    lamp.setColor(QPalette::WindowText,
                  colour.isValid() ? zuContrast::readable(colour, background)
                                   : zuContrast::mutedWindowText(palette()));
    m_statusLamp->setPalette(lamp);
    m_statusLamp->setProperty("tone", int(tone));
    QPalette words = palette();
    if (colour.isValid())
        words.setColor(QPalette::WindowText, zuContrast::readable(colour, background));
    m_statusText->setPalette(words);
    m_statusText->setProperty("tone", int(tone));
}

void zuWindow::addComponent(quint16 id)
{
    if (!m_module || m_list->contains(id))
        return;
    ComponentBase *component = m_module->componentMap.value(id);
    if (!component)
        return;
    // Components the framework deletes without a componentDestroyed (the
    // module's own destructor) go too.
    connect(component, &QObject::destroyed, this, [this, id] { removeComponent(id); });
    const bool first = m_list->count() == 0;
    m_list->addComponent(component);
    if (first)
        updatePlaceholder();
    scheduleRefresh();
}

void zuWindow::removeComponent(quint16 id)
{
    if (!m_list->contains(id))
        return;
    m_list->removeComponent(id);
    if (m_list->count() == 0)
        updatePlaceholder();
    m_releaseTimer.start();
}

void zuWindow::releaseFreedMemory()
{
#if defined(__GLIBC__)
    // glibc keeps the pages of freed small blocks: after a thousand
    // components are destroyed the heap in use is back where it was, but the
    // resident memory is not (docs/performance.md, "Many components").
    // Once, a second after the last destroy, they go back.
    malloc_trim(0);
#endif
}

void zuWindow::updatePlaceholder()
{
    m_placeholder->setVisible(m_list->count() == 0);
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
    const qint64 now = m_clock.elapsed();
    const bool plots = isVisible();
    bool live = m_list->refresh(now, plots);
    if (m_moduleView)
        live = m_moduleView->refresh(now, plots) || live;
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
