#include "componentbase.h"
#include "globalconsolewidget.h"
#include "modulebaseappvrk.h"
#include "zucomponentview.h"
#include "zuvaluebytes.h"
#include "zuvalueplot.h"
#include "zuwindow.h"

#include <QAction>
#include <QLabel>
#include <QProgressBar>
#include <QTcpServer>
#include <QtTest>

namespace {

// Lines the module logs once per tryConnect(): today's stand-in, and the
// host connection's own.
int connectAttempts = 0;
QtMessageHandler qtTestHandler = nullptr;

void countingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(QLatin1String("Connecting to host"))
        || message.startsWith(QLatin1String("tryConnect:")))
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
    WindowTestComponent()
    {
        setName(QStringLiteral("WindowTestControl"));
        *descriptionObject.valuePointer = QStringLiteral("A component for the window tests");
        bindObject(reading, QStringLiteral("reading"), FlagInOut | FlagReadable);
        bindObject(count, QStringLiteral("count"), FlagInOut | FlagReadable);
        bindObject(pressed, QStringLiteral("pressed"), FlagInOut | FlagReadable);
        bindObject(level, QStringLiteral("level"), FlagInOut | FlagWritable);
        bindObject(timeout, QStringLiteral("timeout"), FlagReadable | FlagWritable | FlagSetting);
    }

    zuObject<float> reading{0.0f};
    zuObject<int> count{0};
    zuObject<bool> pressed{false};
    zuObject<float> level{0.0f};
    zuObject<int> timeout{100};
};

class WindowTestModule : public ModuleBaseAppVRK
{
    Q_OBJECT

public:
    WindowTestModule()
        : ModuleBaseAppVRK(QStringLiteral("WindowTestModule"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("8080"))
    {
        declareComponent(new WindowTestComponent);
    }

    WindowTestComponent *create(const QString &name = QString())
    {
        return static_cast<WindowTestComponent *>(createComponent(prototypeIds.first(), name));
    }
};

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

private:
    static QLabel *label(const zuWindow &window, const char *name)
    {
        return window.findChild<QLabel *>(QLatin1String(name));
    }
};

void tst_zuWindow::initTestCase()
{
    qtTestHandler = qInstallMessageHandler(countingHandler);
}

void tst_zuWindow::showsTheModule()
{
    WindowTestModule module;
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

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *busy = window.findChild<QProgressBar *>(QStringLiteral("busyIndicator"));
    QVERIFY(busy);
    QCOMPARE(busy->isVisible(), module.hostState() != ModuleBaseAppVRK::HostConnected);

    // The module's own status line.
    module.setStatusText(QStringLiteral("Brick: Searching"));
    QCOMPARE(label(window, "statusText")->text(), QStringLiteral("Brick: Searching"));
    module.setStatusText(QStringLiteral("Brick: Disconnected \u2014 Could not unlock EV3."));
    QCOMPARE(label(window, "statusText")->text(),
             QStringLiteral("Brick: Disconnected \u2014 Could not unlock EV3."));

    // The window's log reaches its console.
    qDebug() << "Seen in the window";
    QTRY_VERIFY(window.console()->toPlainText().contains(QLatin1String("Seen in the window")));
}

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
    QVERIFY(host.listen(QHostAddress::LocalHost, 8080));
    WindowTestModule module;
    zuWindow window(&module);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *busy = window.findChild<QProgressBar *>(QStringLiteral("busyIndicator"));
    QLabel *state = label(window, "hostState");
    QTRY_VERIFY(state->property("connected").toBool());
    QVERIFY(state->text().contains(QLatin1String(">connected<")));
    QVERIFY(!busy->isVisible());

    // The host goes away: the window says the module is trying again.
    QVERIFY(host.hasPendingConnections());
    delete host.nextPendingConnection();
    host.close();
    QTRY_VERIFY(state->text().contains(QLatin1String("connecting")));
    QVERIFY(!state->property("connected").toBool());
    QVERIFY(busy->isVisible());
}

void tst_zuWindow::listsCreatedComponents()
{
    WindowTestModule module;
    zuWindow window(&module);
    QVERIFY(window.componentViews().isEmpty());

    WindowTestComponent *first = module.create();
    WindowTestComponent *second = module.create();
    QCOMPARE(window.componentViews().size(), 2);
    zuComponentView *view = window.componentView(first->componentId);
    QVERIFY(view);
    QCOMPARE(view->component(), first);
    QVERIFY(view->titleLabel()->text().contains(QLatin1String("WindowTestControl")));
    QCOMPARE(window.componentView(second->componentId)->component(), second);

    // Every object gets its value; only numeric outputs get a plot.
    for (const char *name : {"reading", "count", "pressed", "level", "timeout"})
        QVERIFY2(view->valueLabel(QLatin1String(name)), name);
    QVERIFY(view->plot(QStringLiteral("reading")));
    QVERIFY(view->plot(QStringLiteral("count")));
    QVERIFY(!view->plot(QStringLiteral("pressed")));
    QVERIFY(!view->plot(QStringLiteral("level")));
    QVERIFY(!view->plot(QStringLiteral("timeout")));

    // The values as they stand, at the first refresh.
    QTRY_COMPARE(view->valueLabel(QStringLiteral("timeout"))->text(), QStringLiteral("100"));
    QCOMPARE(view->valueLabel(QStringLiteral("pressed"))->text(), QStringLiteral("false"));
}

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
    component->reading.setEvent();
    QTRY_COMPARE(reading->text(), QStringLiteral("42.5"));

    // A value stored without an event is not shown: the window does not poll.
    *component->reading.valuePointer = 99.0f;
    *component->count.valuePointer = 7;
    component->count.setEvent();
    QTRY_COMPARE(count->text(), QStringLiteral("7"));
    QCOMPARE(reading->text(), QStringLiteral("42.5"));

    component->reading.setEvent();
    QTRY_COMPARE(reading->text(), QStringLiteral("99"));
}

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
    for (const QPointF &point : plot->points())
        QVERIFY(point.x() >= -30.0 && point.x() <= 0.0);

    // Events of other objects add nothing to it.
    component->count.setEvent();
    QCOMPARE(plot->sampleCount(), 2);
}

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
    const quint16 goneId = gone->componentId;
    // Pending changes of the component that goes must not be shown later.
    gone->reading.setEvent();
    QVERIFY(module.destroyComponent(goneId));
    QVERIFY(!window.componentView(goneId));
    QCOMPARE(window.componentViews().size(), 1);

    kept->reading.setEvent();
    QTRY_VERIFY(
        window.componentView(kept->componentId)->plot(QStringLiteral("reading"))->points().size()
        > 0);
}

void tst_zuWindow::moduleDestroyedBeforeWindow()
{
    auto *module = new WindowTestModule;
    zuWindow window(module);
    window.show();
    module->create()->reading.setEvent();
    QCOMPARE(window.componentViews().size(), 1);

    // The module's destructor deletes its components without telling anyone.
    delete module;
    QVERIFY(window.componentViews().isEmpty());
    QVERIFY(!window.module());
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
        component->reading.setEvent();
    }
    QCOMPARE(plot->sampleCount(), 1000);
    QTRY_COMPARE(reading->text(), QStringLiteral("1000"));
    // Drawn as at most two 100 ms slots (minimum and maximum each) and the
    // point that carries the last value to now.
    QTRY_VERIFY(!plot->points().isEmpty());
    QVERIFY(plot->points().size() <= 5);
}

QTEST_MAIN(tst_zuWindow)
#include "tst_zuwindow.moc"
