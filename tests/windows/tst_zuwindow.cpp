#include "componentbase.h"
#include "globalconsolewidget.h"
#include "modulebaseappvrk.h"
#include "zucomponentview.h"
#include "zuvaluebytes.h"
#include "zuvalueplot.h"
#include "zuwindow.h"

#include "textcontrast.h"

#include <QAbstractAxis>
#include <QAction>
#include <QApplication>
#include <QChart>
#include <QLabel>
#include <QProgressBar>
#include <QTcpServer>
#include <QToolButton>
#include <QtTest>

namespace {

// The host connection logs one line per tryConnect().
int connectAttempts = 0;
// The handler that was in place before countingHandler. It is filled from the return value of
// qInstallMessageHandler() and still receives each message.
QtMessageHandler qtTestHandler = nullptr;

// Recognises an attempt by the start of its log line and then passes the message on, so counting
// swallows no output. The wording is a contract with the code that logs it: if the line began
// differently, the counter would stand still and the tests comparing it would fail.
void countingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(QLatin1String("Connecting to host")))
        ++connectAttempts;
    qtTestHandler(type, context, message);
}

} // namespace

// Every kind of object a component publishes: a plotted float and int, a
// bool output, a float input, an int setting.
class WindowTestComponent : public ComponentBase
{
    Q_OBJECT

public:
    // The flags decide how the window treats an object. FlagInOut with FlagReadable makes an
    // output, FlagInOut with FlagWritable an input, and FlagSetting a setting. Of the five, just
    // reading and count are both outputs and numeric, so these two are expected to have plots.
    WindowTestComponent()
    {
        // The tests look for this name in the title label of the component's view.
        setName(QStringLiteral("WindowTestControl"));
        *descriptionObject.valuePointer = QStringLiteral("A component for the window tests");
        bindObject(reading, QStringLiteral("reading"), FlagInOut | FlagReadable);
        bindObject(count, QStringLiteral("count"), FlagInOut | FlagReadable);
        bindObject(pressed, QStringLiteral("pressed"), FlagInOut | FlagReadable);
        bindObject(level, QStringLiteral("level"), FlagInOut | FlagWritable);
        bindObject(timeout, QStringLiteral("timeout"), FlagReadable | FlagWritable | FlagSetting);
    }

    // The initial values matter: listsCreatedComponents() expects "100" for timeout and "false"
    // for pressed without any event having been set.
    zuObject<float> reading{0.0f};
    zuObject<int> count{0};
    zuObject<bool> pressed{false};
    zuObject<float> level{0.0f};
    zuObject<int> timeout{100};
};

// A module whose objects all belong to its components, so its window is expected to have no module
// section.
class WindowTestModule : public ModuleBaseAppVRK
{
    Q_OBJECT

public:
    WindowTestModule()
        : ModuleBaseAppVRK(QStringLiteral("WindowTestModule"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("8080"))
    {
        // Declares a prototype, not a component in use: the window lists nothing until create()
        // makes an instance from it.
        declareComponent(new WindowTestComponent);
    }

    // Makes an instance from the first declared prototype and, when given, names it. The
    // static_cast holds because the constructor declares a single prototype, a
    // WindowTestComponent; declaring another type ahead of it would make the cast wrong.
    WindowTestComponent *create(const QString &name = QString())
    {
        return static_cast<WindowTestComponent *>(createComponent(prototypeIds.first(), name));
    }
};

// A module with objects of its own (component 0) and a widget for its window.
class OwnObjectsModule : public ModuleBaseAppVRK
{
    Q_OBJECT

public:
    // Binds its objects to moduleComponent(), which has the id 0, and not to a created component.
    // The setting brick gets a value label, and the numeric output battery gets a plot as well.
    OwnObjectsModule()
        : ModuleBaseAppVRK(QStringLiteral("OwnObjectsModule"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("8080"))
    {
        moduleComponent()->bindObject(brick, QStringLiteral("brick"),
                                      FlagReadable | FlagWritable | FlagSetting);
        moduleComponent()->bindObject(battery, QStringLiteral("battery"), FlagInOut | FlagReadable);
        declareComponent(new WindowTestComponent);
    }

    WindowTestComponent *create(const QString &name = QString())
    {
        return static_cast<WindowTestComponent *>(createComponent(prototypeIds.first(), name));
    }

    // Records each call, so that a test can tell that the widget was asked for once and with which
    // parent. The label is made as a child of that parent, which ties its life to the parent's
    // under Qt's ownership rules.
    QWidget *createModuleWidget(QWidget *parent) override
    {
        ++widgetsMade;
        widgetParent = parent;
        widget = new QLabel(QStringLiteral("Pick a brick"), parent);
        widget->setObjectName(QStringLiteral("brickPicker"));
        return widget;
    }

    StringObject brick;
    zuObject<float> battery{0.0f};
    // Counts the calls of createModuleWidget(); building one window must bring it to 1.
    int widgetsMade = 0;
    QWidget *widgetParent = nullptr;
    // A QPointer turns null when the label is destroyed, whoever deletes it, so it never dangles
    // after the window has gone.
    QPointer<QLabel> widget;
};

// QtTest runs the private slots as tests, with initTestCase() once before them. A slot ending in
// _data is not a test: it fills the table of rows for the test that has the same name without the
// suffix.
class tst_zuWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void showsTheModule();
    void reconnectCallsTryConnect();
    void hostStateFollowsTheConnection();
    void listsCreatedComponents();
    void listsComponentsCreatedBefore();
    void valueFollowsEvents();
    void plotGainsPointsFromEvents();
    void hostWritesShowOnInputs();
    void instanceNameInTitle();
    void destroyedComponentLeaves();
    void moduleDestroyedBeforeWindow();
    void burstOfEventsKeepsEverySample();
    void staleValuesFollowLiveness();
    void createdNotLiveIsStale();
    void notYetReadMarksTheOutputs();
    void warningStandsByTheComponent();
    void plotShowsTheOutage();
    void statusTextShownAsItStands();
    void statusInTheColourOfItsTone_data();
    void statusInTheColourOfItsTone();
    void moduleSectionShowsTheModulesObjects();
    void moduleObjectsBehindAClick();
    void notReadIsSaidInWords();
    void moduleWidgetOwnedByTheWindow_data();
    void moduleWidgetOwnedByTheWindow();
    void noModuleSectionWithoutObjectsOrWidget();
    void everyTextIsReadable_data();
    void everyTextIsReadable();

private:
    // Looks a label up by its object name, at any depth below the window. The result is null when
    // there is none, so the object names used here have to stay in step with those the window
    // sets.
    static QLabel *label(const zuWindow &window, const char *name)
    {
        return window.findChild<QLabel *>(QLatin1String(name));
    }
};

void tst_zuWindow::initTestCase()
{
    // Installed before the first module exists, because building a window already logs a
    // connection attempt.
    qtTestHandler = qInstallMessageHandler(countingHandler);
}

void tst_zuWindow::showsTheModule()
{
    WindowTestModule module;
    // Taken after the module is built and before the window is, so the difference of one belongs
    // to the window's constructor alone.
    const int before = connectAttempts;
    zuWindow window(&module);
    // The window drives the host connection: one attempt when it is built.
    QCOMPARE(connectAttempts, before + 1);
    QCOMPARE(window.module(), &module);

    QCOMPARE(window.windowTitle(), QStringLiteral("WindowTestModule"));
    QCOMPARE(label(window, "moduleName")->text(), QStringLiteral("WindowTestModule"));
    QVERIFY(label(window, "hostState")->text().contains(QLatin1String("127.0.0.1:8080")));
    QVERIFY(window.console());
    QCOMPARE(window.findChildren<GlobalConsoleWidget *>().size(), 1);

    // A child reports isVisible() as false while its window is hidden, so the busy indicator can
    // be judged only after the window is shown.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *busy = window.findChild<QProgressBar *>(QStringLiteral("busyIndicator"));
    QVERIFY(busy);
    // Compared with the module's state and not with a fixed value, since this test does not
    // control whether something answers on the port.
    QCOMPARE(busy->isVisible(), module.hostState() != ModuleBaseAppVRK::HostConnected);

    // The module's own status line.
    module.setStatusText(QStringLiteral("Brick: Searching"));
    // There is no waiting here: setStatusText() must have reached the label by the time it
    // returns.
    QCOMPARE(label(window, "statusText")->text(), QStringLiteral("Brick: Searching"));
    module.setStatusText(QStringLiteral("Brick: Disconnected \u2014 Could not unlock EV3."));
    QCOMPARE(label(window, "statusText")->text(),
             QStringLiteral("Brick: Disconnected \u2014 Could not unlock EV3."));

    // The window's log reaches its console.
    qDebug() << "Seen in the window";
    // The console may receive the line later than the log call returns, hence the wait.
    QTRY_VERIFY(window.console()->toPlainText().contains(QLatin1String("Seen in the window")));
}

// Takes its count after the window is built, so that the attempt made by the constructor is left
// out. Two triggers in a row must give two attempts: if the count was 1 it has to be 3 afterwards.
// The action may therefore neither drop nor merge a trigger while an earlier attempt is still
// running.
void tst_zuWindow::reconnectCallsTryConnect()
{
    WindowTestModule module;
    zuWindow window(&module);
    const int before = connectAttempts;
    QVERIFY(window.reconnectAction()->isEnabled());
    window.reconnectAction()->trigger();
    window.reconnectAction()->trigger();
    QCOMPARE(connectAttempts, before + 2);
}

void tst_zuWindow::hostStateFollowsTheConnection()
{
    QTcpServer host;
    // The server listens before the window is built, because the constructor makes the first
    // attempt and should find a host.
    QVERIFY(host.listen(QHostAddress::LocalHost, 8080));
    WindowTestModule module;
    zuWindow window(&module);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *busy = window.findChild<QProgressBar *>(QStringLiteral("busyIndicator"));
    QLabel *state = label(window, "hostState");
    // The label carries the state as a property as well as in its text, so the test need not
    // depend on wording. The wait also runs the event loop, which lets the server accept the
    // connection.
    QTRY_VERIFY(state->property("connected").toBool());
    // The angle brackets pin the whole word between two tags of the label's markup. Without them a
    // text such as "disconnected" would match as well.
    QVERIFY(state->text().contains(QLatin1String(">connected<")));
    QVERIFY(!busy->isVisible());

    // The host goes away: the window says the module is trying again.
    QVERIFY(host.hasPendingConnections());
    // Deleting the server's end of the socket drops the connection. The listener is closed
    // straight after, before events are processed again, so that a new attempt cannot succeed and
    // hide the connecting state.
    delete host.nextPendingConnection();
    host.close();
    QTRY_VERIFY(state->text().contains(QLatin1String("connecting")));
    QVERIFY(!state->property("connected").toBool());
    // The busy indicator comes back after a loss; it is not just for the first connection.
    QVERIFY(busy->isVisible());
}

void tst_zuWindow::listsCreatedComponents()
{
    WindowTestModule module;
    zuWindow window(&module);
    // The declared prototype must not show up as a component.
    QVERIFY(window.componentViews().isEmpty());

    WindowTestComponent *first = module.create();
    WindowTestComponent *second = module.create();
    // Views are added while create() runs, so no refresh is needed before they can be looked up.
    QCOMPARE(window.componentViews().size(), 2);
    // Views are found by component id, since both instances here carry the same component name.
    zuComponentView *view = window.componentView(first->componentId);
    QVERIFY(view);
    QCOMPARE(view->component(), first);
    QVERIFY(view->titleLabel()->text().contains(QLatin1String("WindowTestControl")));
    QCOMPARE(window.componentView(second->componentId)->component(), second);

    // Every object gets its value; only numeric outputs get a plot.
    for (const char *name : {"reading", "count", "pressed", "level", "timeout"})
        QVERIFY2(view->valueLabel(QLatin1String(name)), name);
    // The three objects without a plot each miss one condition: pressed is an output but not
    // numeric, level is numeric but an input, and timeout is numeric but a setting.
    QVERIFY(view->plot(QStringLiteral("reading")));
    QVERIFY(view->plot(QStringLiteral("count")));
    QVERIFY(!view->plot(QStringLiteral("pressed")));
    QVERIFY(!view->plot(QStringLiteral("level")));
    QVERIFY(!view->plot(QStringLiteral("timeout")));

    // The values as they stand, at the first refresh.
    QTRY_COMPARE(view->valueLabel(QStringLiteral("timeout"))->text(), QStringLiteral("100"));
    // Compared without waiting, so it has to arrive with the same refresh that brought timeout.
    QCOMPARE(view->valueLabel(QStringLiteral("pressed"))->text(), QStringLiteral("false"));
}

// The counterpart of the test before: no creation happens while the window exists, so its
// constructor has to go through the components the module already has.
void tst_zuWindow::listsComponentsCreatedBefore()
{
    WindowTestModule module;
    WindowTestComponent *early = module.create();
    zuWindow window(&module);
    QCOMPARE(window.componentViews().size(), 1);
    QCOMPARE(window.componentViews().first()->component(), early);
}

void tst_zuWindow::valueFollowsEvents()
{
    WindowTestModule module;
    zuWindow window(&module);
    window.show();
    WindowTestComponent *component = module.create();
    zuComponentView *view = window.componentView(component->componentId);
    QLabel *reading = view->valueLabel(QStringLiteral("reading"));
    QLabel *count = view->valueLabel(QStringLiteral("count"));

    *component->reading.valuePointer = 42.5f;
    // The event comes after the store, because it is the event that makes the window take up the
    // value.
    component->reading.setEvent();
    QTRY_COMPARE(reading->text(), QStringLiteral("42.5"));

    // A value stored without an event is not shown: the window does not poll.
    *component->reading.valuePointer = 99.0f;
    *component->count.valuePointer = 7;
    component->count.setEvent();
    // This wait does double duty. Once count shows 7, a refresh has taken place after 99 was
    // stored in reading, so the unchanged 42.5 checked next is a real result and not merely an
    // early look.
    QTRY_COMPARE(count->text(), QStringLiteral("7"));
    QCOMPARE(reading->text(), QStringLiteral("42.5"));

    // No new value is stored here: the event alone brings up the 99 that has been standing there.
    component->reading.setEvent();
    QTRY_COMPARE(reading->text(), QStringLiteral("99"));
}

// Separates the two stages of a plot. A sample is recorded during setEvent(), so sampleCount() is
// compared at once, while points() holds what was drawn and follows at a refresh.
void tst_zuWindow::plotGainsPointsFromEvents()
{
    WindowTestModule module;
    zuWindow window(&module);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    WindowTestComponent *component = module.create();
    zuValuePlot *plot
        = window.componentView(component->componentId)->plot(QStringLiteral("reading"));
    QCOMPARE(plot->sampleCount(), 0);
    QVERIFY(plot->points().isEmpty());

    // Fetches the points anew at each call, so a QTRY_ macro that repeats the call sees the line
    // as redrawn meanwhile. The values 12.5 and -3.0 are exact in a float, which is why they can
    // be compared as doubles without a tolerance.
    const auto drawnValues = [plot] {
        QList<double> values;
        for (const QPointF &point : plot->points())
            values.append(point.y());
        return values;
    };

    *component->reading.valuePointer = 12.5f;
    component->reading.setEvent();
    QCOMPARE(plot->sampleCount(), 1);
    QTRY_VERIFY(drawnValues().contains(12.5));

    *component->reading.valuePointer = -3.0f;
    component->reading.setEvent();
    QCOMPARE(plot->sampleCount(), 2);
    QTRY_VERIFY(drawnValues().contains(-3.0));
    QVERIFY(drawnValues().contains(12.5));
    // The line ends with the newest value; every point lies within 30 s.
    QCOMPARE(drawnValues().last(), -3.0);
    // The x axis counts seconds relative to now: 0 is now, and a point 12 seconds old lies at -12.
    for (const QPointF &point : plot->points())
        QVERIFY(point.x() >= -30.0 && point.x() <= 0.0);

    // Events of other objects add nothing to it.
    component->count.setEvent();
    // Compared at once, because an event of count would have been recorded during its setEvent().
    QCOMPARE(plot->sampleCount(), 2);
}

// Writes the way the host does, by component id, object name and raw bytes. The test sets no event
// itself, so the write alone must make the label follow.
void tst_zuWindow::hostWritesShowOnInputs()
{
    WindowTestModule module;
    zuWindow window(&module);
    WindowTestComponent *component = module.create();
    QLabel *level
        = window.componentView(component->componentId)->valueLabel(QStringLiteral("level"));
    QVERIFY(
        module.writeObject(component->componentId, QStringLiteral("level"), zuValueBytes(55.0f)));
    QTRY_COMPARE(level->text(), QStringLiteral("55"));
}

void tst_zuWindow::instanceNameInTitle()
{
    WindowTestModule module;
    zuWindow window(&module);
    WindowTestComponent *component = module.create(QStringLiteral("front"));
    QLabel *title = window.componentView(component->componentId)->titleLabel();
    QVERIFY(title->text().contains(QLatin1String("front")));

    // The instance name is an object like the others and can be written from outside, so the title
    // must be made again and not just set when the view is built.
    QVERIFY(module.writeObject(component->componentId, QStringLiteral("name"),
                               QByteArrayLiteral("rear")));
    QTRY_VERIFY(title->text().contains(QLatin1String("rear")));
    QVERIFY(!title->text().contains(QLatin1String("front")));
}

void tst_zuWindow::destroyedComponentLeaves()
{
    WindowTestModule module;
    zuWindow window(&module);
    window.show();
    WindowTestComponent *gone = module.create();
    WindowTestComponent *kept = module.create();
    // The id is copied because the component is destroyed before the lookups that need it.
    const quint16 goneId = gone->componentId;
    // Pending changes of the component that goes must not be shown later.
    gone->reading.setEvent();
    QVERIFY(module.destroyComponent(goneId));
    // The view has to be gone when destroyComponent() returns. A view left until the next refresh
    // would still refer to a destroyed component.
    QVERIFY(!window.componentView(goneId));
    QCOMPARE(window.componentViews().size(), 1);

    // Forces a refresh after the removal. The event of the destroyed component was still waiting
    // at that time, so this also shows that the refresh passes over it and still serves the
    // component that stayed.
    kept->reading.setEvent();
    QTRY_VERIFY(
        window.componentView(kept->componentId)->plot(QStringLiteral("reading"))->points().size()
        > 0);
}

void tst_zuWindow::moduleDestroyedBeforeWindow()
{
    // Allocated by hand so that it can be destroyed while the window, a local object, is still
    // alive.
    auto *module = new WindowTestModule;
    zuWindow window(module);
    window.show();
    // Leaves an event waiting at the moment the module is deleted, which is the harder case for
    // the window.
    module->create()->reading.setEvent();
    QCOMPARE(window.componentViews().size(), 1);

    // The module's destructor deletes its components without telling anyone.
    delete module;
    // The views must go together with the module, for they refer to components that no longer
    // exist.
    QVERIFY(window.componentViews().isEmpty());
    QVERIFY(!window.module());
    // With no module left there is nothing to reconnect, so the action has to be disabled as well.
    QVERIFY(!window.reconnectAction()->isEnabled());
}

void tst_zuWindow::burstOfEventsKeepsEverySample()
{
    WindowTestModule module;
    zuWindow window(&module);
    window.show();
    WindowTestComponent *component = module.create();
    QLabel *reading
        = window.componentView(component->componentId)->valueLabel(QStringLiteral("reading"));
    zuValuePlot *plot
        = window.componentView(component->componentId)->plot(QStringLiteral("reading"));

    // A thousand events between two refreshes: every one is a sample, the
    // label shows the last.
    for (int i = 1; i <= 1000; ++i) {
        *component->reading.valuePointer = float(i);
        // The loop never returns to the event loop, so no refresh can come between two of these
        // events.
        component->reading.setEvent();
    }
    QCOMPARE(plot->sampleCount(), 1000);
    QTRY_COMPARE(reading->text(), QStringLiteral("1000"));
    // Drawn as at most two 100 ms slots (minimum and maximum each) and the
    // point that carries the last value to now.
    QTRY_VERIFY(!plot->points().isEmpty());
    // The burst may straddle the border between two slots, so the limit is 2 slots times 2 points
    // plus 1, which is 5, against 1000 samples held.
    QVERIFY(plot->points().size() <= 5);
}

void tst_zuWindow::staleValuesFollowLiveness()
{
    WindowTestModule module;
    zuWindow window(&module);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    WindowTestComponent *component = module.create();
    zuComponentView *view = window.componentView(component->componentId);
    *component->reading.valuePointer = 21.5f;
    component->reading.setEvent();
    QLabel *reading = view->valueLabel(QStringLiteral("reading"));
    QTRY_COMPARE(reading->text(), QStringLiteral("21.5"));
    // Colour and background are taken while the component is live. They serve as the reference for
    // the stale look and for the return to normal.
    const QColor normal = reading->palette().color(QPalette::WindowText);
    const QColor background = textcontrast::backgroundOf(reading, QPalette::Active);
    QVERIFY(!view->isStale());
    QVERIFY(!view->staleMarker()->isVisible());
    QVERIFY(reading->toolTip().isEmpty());

    // Nothing but the liveness changes here, and no object gets an event, so the view has to
    // follow this state by itself.
    component->setLive(false);
    QTRY_VERIFY(view->isStale());
    // Grey, italic, a marker and a tooltip: not by colour alone.
    for (const char *name : {"reading", "count", "pressed", "level", "timeout"}) {
        // Inputs and settings turn stale together with the outputs, unlike in the state "not yet
        // read", which leaves them alone.
        QLabel *value = view->valueLabel(QLatin1String(name));
        const QColor grey = value->palette().color(QPalette::WindowText);
        QVERIFY2(grey != normal, name);
        QVERIFY2(textcontrast::ratio(grey, background) >= 4.5, name);
        QVERIFY2(value->font().italic(), name);
        QVERIFY2(value->toolTip().contains(QLatin1String("Stale")), name);
    }
    QVERIFY(view->staleMarker()->isVisible());
    QCOMPARE(view->staleMarker()->text(), QStringLiteral("stale"));
    QVERIFY(!view->staleMarker()->toolTip().isEmpty());
    // The last value stays.
    QCOMPARE(reading->text(), QStringLiteral("21.5"));

    // Going back has to undo each sign: the colour, the italics, the tooltip and the marker.
    component->setLive(true);
    QTRY_VERIFY(!view->isStale());
    QCOMPARE(reading->palette().color(QPalette::WindowText), normal);
    QVERIFY(!reading->font().italic());
    QVERIFY(reading->toolTip().isEmpty());
    QVERIFY(!view->staleMarker()->isVisible());
}

void tst_zuWindow::createdNotLiveIsStale()
{
    WindowTestModule module;
    WindowTestComponent *early = module.create();
    // Set before the window exists, so there is no change for the window to be told of. It must
    // read the state when it builds the view.
    early->setLive(false);
    zuWindow window(&module);
    window.show();
    zuComponentView *view = window.componentView(early->componentId);
    QTRY_VERIFY(view->isStale());
    QVERIFY(view->staleMarker()->isVisible());
    // Its plot takes nothing until it is live.
    early->reading.setEvent();
    // The same call counts for nothing here and for one sample below, the only difference being
    // setLive(true) in between.
    QCOMPARE(view->plot(QStringLiteral("reading"))->sampleCount(), 0);
    early->setLive(true);
    early->reading.setEvent();
    QCOMPARE(view->plot(QStringLiteral("reading"))->sampleCount(), 1);
}

void tst_zuWindow::notYetReadMarksTheOutputs()
{
    WindowTestModule module;
    zuWindow window(&module);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    WindowTestComponent *component = module.create();
    zuComponentView *view = window.componentView(component->componentId);
    *component->reading.valuePointer = 21.5f;
    component->reading.setEvent();
    QLabel *reading = view->valueLabel(QStringLiteral("reading"));
    QTRY_COMPARE(reading->text(), QStringLiteral("21.5"));
    zuValuePlot *plot = view->plot(QStringLiteral("reading"));
    // The reference for the later checks: a component that is live and not waiting for a reading
    // has a live plot.
    QVERIFY(plot->isLive());
    const QColor normal = reading->palette().color(QPalette::WindowText);
    const QColor background = textcontrast::backgroundOf(reading, QPalette::Active);

    // A setting changed what the outputs read: they go back to their first
    // values without an event, and are drawn as not yet read.
    *component->reading.valuePointer = 0.0f;
    // Announces the state and not the value. The label must still go from 21.5 to 0, so entering
    // this state makes the view read its outputs again, an exception to the rule that a value
    // stored without an event is not shown.
    component->setAwaitingReading(true);
    QTRY_VERIFY(view->isNotYetRead());
    // The two states exclude each other in the view: here the component is live and merely waits.
    QVERIFY(!view->isStale());
    QCOMPARE(reading->text(), QStringLiteral("0"));
    QVERIFY(view->staleMarker()->isVisible());
    QCOMPARE(view->staleMarker()->text(), QStringLiteral("not yet read"));
    // The three outputs alone; the input and the setting are checked after them for the opposite.
    for (const char *name : {"reading", "count", "pressed"}) {
        QLabel *value = view->valueLabel(QLatin1String(name));
        QVERIFY2(value->palette().color(QPalette::WindowText) != normal, name);
        QVERIFY2(textcontrast::ratio(value->palette().color(QPalette::WindowText), background)
                     >= 4.5,
                 name);
        QVERIFY2(value->font().italic(), name);
        QVERIFY2(value->toolTip().contains(QLatin1String("Not yet read")), name);
    }
    // What the host wrote (an input, a setting) is no reading.
    for (const char *name : {"level", "timeout"}) {
        QLabel *value = view->valueLabel(QLatin1String(name));
        QVERIFY2(!value->font().italic(), name);
        QVERIFY2(value->toolTip().isEmpty(), name);
    }
    // The plot has a gap until the reading: no line from the old value on.
    QVERIFY(!plot->isLive());

    // Not live wins: the values are stale, all of them.
    component->setLive(false);
    // The component is still waiting for its reading at this point, so both conditions hold and
    // the view has to choose one.
    QTRY_VERIFY(view->isStale());
    QVERIFY(!view->isNotYetRead());
    QCOMPARE(view->staleMarker()->text(), QStringLiteral("stale"));
    // A setting was left plain while waiting, so its italics show that the view has really changed
    // to the stale look.
    QVERIFY(view->valueLabel(QStringLiteral("timeout"))->font().italic());
    component->setLive(true);

    // The first reading: shown as any value, and plotted.
    const int samples = plot->sampleCount();
    // Cleared before the new value is announced, since the plot is not live as long as a reading
    // is awaited.
    component->setAwaitingReading(false);
    *component->reading.valuePointer = 30.0f;
    component->reading.forceEvent();
    QTRY_VERIFY(!view->isNotYetRead());
    QTRY_COMPARE(reading->text(), QStringLiteral("30"));
    QVERIFY(!view->staleMarker()->isVisible());
    QCOMPARE(reading->palette().color(QPalette::WindowText), normal);
    QVERIFY(!reading->font().italic());
    QVERIFY(plot->isLive());
    // Exactly one more: neither the fall back to 0 nor the changes of liveness may have left a
    // sample behind.
    QCOMPARE(plot->sampleCount(), samples + 1);
}

void tst_zuWindow::warningStandsByTheComponent()
{
    WindowTestModule module;
    WindowTestComponent *early = module.create();
    // Set before the window is built, so the view must fetch the warning when it is made, without
    // a change to react to.
    early->setWarning(QStringLiteral("was wrong before the window"));
    zuWindow window(&module);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    zuComponentView *earlyView = window.componentView(early->componentId);
    QVERIFY(earlyView->warningLabel()->isVisible());
    QCOMPARE(earlyView->warningLabel()->text(), QStringLiteral("was wrong before the window"));

    WindowTestComponent *component = module.create(QStringLiteral("front"));
    zuComponentView *view = window.componentView(component->componentId);
    QLabel *warning = view->warningLabel();
    // A component without a warning shows no label at all, not an empty one.
    QVERIFY(!warning->isVisible());
    const QString text = QStringLiteral("distance sensor 'front' reads port 4, where the "
                                        "brick sees no sensor");
    component->setWarning(text);
    QTRY_VERIFY(warning->isVisible());
    QCOMPARE(warning->text(), text);
    // Readable, and not the colour of the other texts alone: bold too.
    const QColor colour = warning->palette().color(QPalette::WindowText);
    QVERIFY(textcontrast::ratio(colour, textcontrast::backgroundOf(warning, QPalette::Active))
            >= 4.5);
    // The weight marks the warning for readers who cannot tell it by its colour.
    QVERIFY(warning->font().bold());
    // The other component keeps its own.
    QCOMPARE(earlyView->warningLabel()->text(), QStringLiteral("was wrong before the window"));

    // A null string takes the warning back, and the label must hide again.
    component->setWarning(QString());
    QTRY_VERIFY(!warning->isVisible());
}

void tst_zuWindow::plotShowsTheOutage()
{
    WindowTestModule module;
    zuWindow window(&module);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    WindowTestComponent *component = module.create();
    zuValuePlot *plot
        = window.componentView(component->componentId)->plot(QStringLiteral("reading"));

    // Stores and announces in one step. It is used while the component is not live too, where the
    // announcement must not count.
    const auto sample = [component](float value) {
        *component->reading.valuePointer = value;
        component->reading.setEvent();
    };
    sample(10.0f);
    // Longer than the 100 ms slot of the plot, so 10 and 20 cannot share a slot and the first line
    // is sure to end with 20.
    QTest::qWait(150);
    sample(20.0f);
    component->setLive(false);
    // Announced while not live: not a sample.
    sample(99.0f);
    // This wait is the length of the outage, and the gap is measured against it below.
    QTest::qWait(300);
    component->setLive(true);
    // Puts time between the return and the next sample. The gap has to end when the component is
    // live again, so the second line may start later than the gap ends.
    QTest::qWait(150);
    sample(30.0f);

    // Two lines and not one: the plot must not join 20 to 30 across the outage.
    QTRY_COMPARE(plot->stretches().size(), 2);
    const QVector<QVector<QPointF>> lines = plot->stretches();
    QCOMPARE(lines.first().last().y(), 20.0);
    QCOMPARE(lines.last().first().y(), 30.0);
    QCOMPARE(plot->gaps().size(), 1);
    // A gap is a pair of times on the x axis of the points. Both are zero or negative, with the
    // earlier and thus smaller one first.
    const auto [from, to] = plot->gaps().first();
    // The first line ends where the gap begins, the second after it ends.
    QVERIFY(lines.first().last().x() <= from);
    QVERIFY(lines.last().first().x() >= to);
    // Both ends are seconds before now: their difference may fall a rounding
    // error short of the 300 ms.
    QVERIFY(to - from >= 0.3 - 1e-9);
    // The value announced during the outage must not turn up in either line, not even as the
    // minimum or maximum of a slot.
    for (const QVector<QPointF> &line : lines) {
        for (const QPointF &point : line)
            QVERIFY(point.y() != 99.0);
    }
}

void tst_zuWindow::statusTextShownAsItStands()
{
    WindowTestModule module;
    zuWindow window(&module);
    QLabel *status = label(window, "statusText");
    // Long, with characters that would be markup: shown whole, wrapped.
    const QString text
        = QStringLiteral("Brick: Searching — 18:08:34 Could not unlock EV3. <b>%1</b> & more")
              .arg(QString(200, QLatin1Char('x')));
    // The text mixes tags, an ampersand and an unbroken run of 200 letters, so both reading it as
    // markup and cutting it short would show.
    module.setStatusText(text);
    QCOMPARE(status->text(), text);
    // Without the plain format Qt may guess that a text with tags is rich text and swallow the
    // tags.
    QCOMPARE(status->textFormat(), Qt::PlainText);
    QVERIFY(status->wordWrap());
}

void tst_zuWindow::statusInTheColourOfItsTone_data()
{
    // The tone travels as an int, which QtTest can hold without registering the enum, and is cast
    // back where it is used.
    QTest::addColumn<int>("tone");
    QTest::addColumn<int>("hueFrom"); // degrees; -1: no colour of its own
    QTest::addColumn<int>("hueTo");
    QTest::addColumn<QString>("lamp");

    // The neutral lamp is a hollow circle and the others are filled, so the lamp tells more than
    // its colour does.
    QTest::newRow("neutral") << int(ModuleBaseAppVRK::StatusNeutral) << -1 << -1
                             << QStringLiteral("\u25cb");
    QTest::newRow("good: green") << int(ModuleBaseAppVRK::StatusGood) << 90 << 160
                                 << QStringLiteral("\u25cf");
    QTest::newRow("waiting: amber")
        << int(ModuleBaseAppVRK::StatusWaiting) << 25 << 50 << QStringLiteral("\u25cf");
    // The range does not wrap around 0, so a red that leans towards purple, with a hue of 350,
    // would not pass.
    QTest::newRow("bad: red") << int(ModuleBaseAppVRK::StatusBad) << 0 << 20
                              << QStringLiteral("\u25cf");
}

void tst_zuWindow::statusInTheColourOfItsTone()
{
    QFETCH(int, tone);
    QFETCH(int, hueFrom);
    QFETCH(int, hueTo);
    QFETCH(QString, lamp);
    WindowTestModule module;
    zuWindow window(&module);
    QLabel *status = label(window, "statusText");
    QLabel *indicator = label(window, "statusIndicator");
    QVERIFY(indicator);
    // The window's own text colour, which the neutral tone must give back unchanged.
    const QColor plain = window.palette().color(QPalette::WindowText);

    module.setStatus(QStringLiteral("Brick: words"), ModuleBaseAppVRK::StatusTone(tone));
    QCOMPARE(status->text(), QStringLiteral("Brick: words"));
    QCOMPARE(status->property("tone").toInt(), tone);
    QCOMPARE(indicator->text(), lamp);
    const QColor background = textcontrast::backgroundOf(status, QPalette::Active);
    const QColor words = status->palette().color(QPalette::WindowText);
    const QColor light = indicator->palette().color(QPalette::WindowText);
    QVERIFY(textcontrast::ratio(words, background) >= 4.5);
    QVERIFY(textcontrast::ratio(light, background) >= 4.5);
    // The neutral row has no hue to test. Its words must keep the plain colour, while the lamp is
    // held to the contrast alone.
    if (hueFrom < 0) {
        QCOMPARE(words, plain);
    } else {
        // The words and the lamp in the tone's colour.
        for (const QColor &colour : {words, light}) {
            QVERIFY2(colour.hsvHue() >= hueFrom && colour.hsvHue() <= hueTo,
                     qPrintable(colour.name()));
            // A hue says little for a colour close to grey, so the saturation, which runs from 0
            // to 255, has to be clearly present too.
            QVERIFY(colour.hsvSaturation() > 100);
        }
    }

    // A new tone with the same words repaints them.
    module.setStatusTone(ModuleBaseAppVRK::StatusNeutral);
    // Also covers the way back: after a coloured row the palette must return to plain and the
    // filled lamp become hollow.
    QCOMPARE(status->palette().color(QPalette::WindowText), plain);
    QCOMPARE(indicator->text(), QStringLiteral("\u25cb"));
}

void tst_zuWindow::moduleSectionShowsTheModulesObjects()
{
    OwnObjectsModule module;
    zuWindow window(&module);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // Asked once, with the window as parent, and placed in the section above
    // the components.
    QCOMPARE(module.widgetsMade, 1);
    QCOMPARE(module.widgetParent, &window);
    QCOMPARE(window.moduleWidget(), module.widget.data());
    QWidget *section = window.findChild<QWidget *>(QStringLiteral("moduleSection"));
    QVERIFY(section);
    // The widget was made with the window as its parent, so the window has to move it into the
    // section afterwards.
    QVERIFY(section->isAncestorOf(module.widget));
    QVERIFY(module.widget->isVisible());
    QCOMPARE(label(window, "moduleHeading")->text(), QStringLiteral("Module"));

    zuComponentView *view = window.moduleView();
    QVERIFY(view);
    QCOMPARE(view->component(), module.moduleComponent());
    // The id 0 stands for the module itself, which keeps its view apart from those of created
    // components.
    QCOMPARE(view->componentId(), quint16(0));
    QVERIFY(section->isAncestorOf(view));
    QVERIFY(view->valueLabel(QStringLiteral("brick")));
    QVERIFY(view->plot(QStringLiteral("battery")));
    // Not among the created components, and above them.
    WindowTestComponent *component = module.create();
    // A component is created first, so the list searched here is not empty and the check means
    // something.
    QVERIFY(!window.componentViews().contains(view));
    QVERIFY(section->geometry().bottom() < window.componentList()->geometry().top());
    QVERIFY(window.componentView(component->componentId));

    // Values follow the module's events, as a component's do.
    *module.battery.valuePointer = 7.9f;
    module.battery.setEvent();
    *module.brick.valuePointer = QStringLiteral("0016533f0c1e");
    module.brick.setEvent();
    // 7.9 has no exact float form: widened to a double it is about 7.9000001. The label has to
    // print it to the precision of a float to show "7.9".
    QTRY_COMPARE(view->valueLabel(QStringLiteral("battery"))->text(), QStringLiteral("7.9"));
    QTRY_COMPARE(view->valueLabel(QStringLiteral("brick"))->text(), QStringLiteral("0016533f0c1e"));
    QCOMPARE(view->plot(QStringLiteral("battery"))->sampleCount(), 1);
}

void tst_zuWindow::moduleObjectsBehindAClick()
{
    // With a widget of its own, the module's objects and their plots wait
    // behind the toggle, so that the components stay in view.
    OwnObjectsModule module;
    zuWindow window(&module);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *toggle = window.findChild<QToolButton *>(QStringLiteral("moduleViewToggle"));
    QVERIFY(toggle);
    QVERIFY(toggle->isVisible());
    QVERIFY(!toggle->isChecked());
    // Hidden, yet it exists: moduleView() returns the view whether the toggle is open or not.
    QVERIFY(!window.moduleView()->isVisible());
    QVERIFY(module.widget->isVisible());

    // Values and plots are kept meanwhile: shown at once when opened.
    *module.battery.valuePointer = 7.9f;
    // Sent while the view is closed, so what shows after the click depends on the hidden view
    // having kept it.
    module.battery.setEvent();
    QTest::mouseClick(toggle, Qt::LeftButton);
    QVERIFY(window.moduleView()->isVisible());
    QTRY_COMPARE(window.moduleView()->valueLabel(QStringLiteral("battery"))->text(),
                 QStringLiteral("7.9"));
    QTRY_VERIFY(!window.moduleView()->plot(QStringLiteral("battery"))->points().isEmpty());
    QTest::mouseClick(toggle, Qt::LeftButton);
    QVERIFY(!window.moduleView()->isVisible());
    // From the keyboard too.
    toggle->setFocus();
    // The second click closed the view, so a visible view after the key press must be the work of
    // the space bar.
    QTest::keyClick(toggle, Qt::Key_Space);
    QVERIFY(window.moduleView()->isVisible());
}

void tst_zuWindow::notReadIsSaidInWords()
{
    // NaN, a value nobody has read: "not read", and a gap in its plot.
    WindowTestModule module;
    zuWindow window(&module);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    WindowTestComponent *component = module.create();
    zuComponentView *view = window.componentView(component->componentId);
    *component->reading.valuePointer = 4.0f;
    // A readable value comes first, so that there is a line for the gap to follow.
    component->reading.setEvent();
    QTRY_COMPARE(view->valueLabel(QStringLiteral("reading"))->text(), QStringLiteral("4"));
    *component->reading.valuePointer = qQNaN();
    // NaN is announced like any other value; the label and the plot have to recognise it
    // themselves.
    component->reading.setEvent();
    QTRY_COMPARE(view->valueLabel(QStringLiteral("reading"))->text(), QStringLiteral("not read"));
    QTRY_COMPARE(view->plot(QStringLiteral("reading"))->gaps().size(), 1);
    // The gap ends at 0, which is now: it stays open and grows until a readable value arrives.
    QCOMPARE(view->plot(QStringLiteral("reading"))->gaps().first().second, 0.0);
}

void tst_zuWindow::moduleWidgetOwnedByTheWindow_data()
{
    // One flag chooses the order of destruction, so both orders run through the same setup.
    QTest::addColumn<bool>("moduleFirst");
    QTest::newRow("window destroyed first") << false;
    QTest::newRow("module destroyed first") << true;
}

void tst_zuWindow::moduleWidgetOwnedByTheWindow()
{
    QFETCH(bool, moduleFirst);
    // Held by pointers that can be reset, so that the test and not the scope decides which of the
    // two goes first.
    auto module = std::make_unique<OwnObjectsModule>();
    auto window = std::make_unique<zuWindow>(module.get());
    // A copy, because the module's own pointer is a member and disappears with the module in the
    // row that destroys it first.
    QPointer<QLabel> widget = module->widget;
    QPointer<zuComponentView> view = window->moduleView();
    QVERIFY(widget && view);
    if (moduleFirst) {
        // The widget shows the module: it goes with it, and the window stays.
        module.reset();
        QVERIFY(!widget);
        QVERIFY(!view);
        // The window's accessors must forget the widget and the view too, not just the objects
        // themselves be gone.
        QVERIFY(!window->moduleWidget());
        QVERIFY(!window->moduleView());
        // Shown for the first time after the module has gone, so laying out and painting must
        // manage without it.
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    } else {
        window.reset();
        // The module is still alive here, so it is the window that takes the widget and the view
        // with it.
        QVERIFY(!widget);
        QVERIFY(!view);
    }
}

void tst_zuWindow::noModuleSectionWithoutObjectsOrWidget()
{
    WindowTestModule module;
    zuWindow window(&module);
    QVERIFY(!window.moduleView());
    QVERIFY(!window.moduleWidget());
    // The section is not made at all, so there is no empty frame or heading either.
    QVERIFY(!window.findChild<QWidget *>(QStringLiteral("moduleSection")));
}

void tst_zuWindow::everyTextIsReadable_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("the style's palette") << false;
    QTest::newRow("a dark palette") << true;
}

void tst_zuWindow::everyTextIsReadable()
{
    QFETCH(bool, dark);
    // The palette belongs to the application and would carry over into the tests that follow, so
    // it is kept for restoring.
    const QPalette before = QApplication::palette();
    if (dark) {
        // The constructor derives the remaining colours from the button and window colours; the
        // roles set after it fix the ones the test depends on. The palette is in place before the
        // window is built, as it would be with a dark desktop.
        QPalette palette(QColor(0x35, 0x35, 0x35), QColor(0x2a, 0x2a, 0x2a));
        palette.setColor(QPalette::WindowText, QColor(0xe8, 0xe8, 0xe8));
        palette.setColor(QPalette::Text, QColor(0xe8, 0xe8, 0xe8));
        palette.setColor(QPalette::ButtonText, QColor(0xe8, 0xe8, 0xe8));
        palette.setColor(QPalette::Base, QColor(0x20, 0x20, 0x20));
        QApplication::setPalette(palette);
    }
    // A failed QVERIFY returns from the function, and the guard restores the palette on that path
    // too. It is declared before the window and so runs after the window has been destroyed.
    const auto restore = qScopeGuard([&before] { QApplication::setPalette(before); });

    QTcpServer host;
    QVERIFY(host.listen(QHostAddress::LocalHost, 8080));
    // With the module's section: its objects and its widget; tall enough
    // for every component below to be in sight.
    OwnObjectsModule module;
    zuWindow window(&module);
    window.resize(1280, 1600);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QStringList failures;
    // Collects failures and does not stop at the first, each marked with the stage it was found
    // in. The axis labels of the plots are compared separately, using the brushes of the chart,
    // since these and not the widget palette give their colours.
    const auto check = [&failures, &window](const char *when) {
        for (const QString &failure : textcontrast::unreadable(textcontrast::textsUnder(&window)))
            failures.append(QLatin1String(when) + QLatin1String(": ") + failure);
        for (zuValuePlot *plot : window.findChildren<zuValuePlot *>()) {
            const QColor background = plot->chart()->backgroundBrush().color();
            for (QtCharts::QAbstractAxis *axis : plot->chart()->axes()) {
                const QColor labels = axis->labelsBrush().color();
                if (textcontrast::ratio(labels, background) < 4.5)
                    failures.append(
                        QStringLiteral("%1: axis labels %2 on %3")
                            .arg(QLatin1String(when), labels.name(), background.name()));
            }
        }
    };

    // No components yet: the placeholder; the host connecting or connected.
    check("empty");
    QTRY_VERIFY(label(window, "hostState")->property("connected").toBool());
    // The state label changes its look with the connection, so each state gets a pass of its own.
    check("host connected");

    // Components with values, one live, one stale; the status line set; the
    // console with a line of every level.
    // One whose port holds the wrong device, waiting for its reading, first,
    // so that its view is in sight.
    WindowTestComponent *unread = module.create(QStringLiteral("side"));
    // Brings the "not yet read" look and the warning together into one view.
    unread->setAwaitingReading(true);
    unread->setWarning(
        QStringLiteral("distance sensor 'side' reads port 2, where the brick sees no sensor"));
    WindowTestComponent *live = module.create(QStringLiteral("front"));
    WindowTestComponent *stale = module.create(QStringLiteral("rear"));
    module.battery.setEvent();
    live->reading.setEvent();
    stale->reading.setEvent();
    // Set after the event, so the component has announced a value while live and then goes stale.
    stale->setLive(false);
    module.setStatusText(QStringLiteral("Brick: Searching — 18:08:34 Could not unlock EV3."));
    qDebug() << "a debug line";
    qInfo() << "an info line";
    qWarning() << "a warning line";
    qCritical() << "a critical line";
    zuComponentView *unreadView = window.componentView(unread->componentId);
    QVERIFY(unreadView);
    // The waits bring each state on screen before the pass; a check made too early would judge the
    // colours of the state before.
    QTRY_VERIFY(window.componentView(stale->componentId));
    QTRY_VERIFY(window.componentView(stale->componentId)->isStale());
    QTRY_VERIFY(unreadView->isNotYetRead());
    QTRY_VERIFY(unreadView->warningLabel()->isVisible());
    QTRY_VERIFY(window.console()->toPlainText().contains(QLatin1String("a critical line")));
    check("at work");
    // Asks for the colours directly, which covers the fatal level too: logging a fatal message
    // would end the program.
    for (const QtMsgType type : {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg, QtFatalMsg}) {
        const QColor colour = GlobalConsoleWidget::levelColour(type, window.console()->palette());
        const QColor base = window.console()->palette().color(QPalette::Base);
        if (textcontrast::ratio(colour, base) < 4.5)
            failures.append(QStringLiteral("console level %1: %2 on %3")
                                .arg(int(type))
                                .arg(colour.name(), base.name()));
    }

    // Host gone: the state in its other colours.
    delete host.nextPendingConnection();
    host.close();
    // Neither the server nor its connection is left at this point, so the label stays at
    // connecting while the last pass runs.
    QTRY_VERIFY(label(window, "hostState")->text().contains(QLatin1String("connecting")));
    check("host lost");

    // Reports the failures of all stages in one message, one to a line.
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
}

// Supplies main() with a QApplication, which widgets need. The generated file is included after it
// because the classes with Q_OBJECT are declared in this source file and not in a header.
QTEST_MAIN(tst_zuWindow)
#include "tst_zuwindow.moc"
