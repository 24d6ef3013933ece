/*
 * Tests the main window from outside: when it connects, how its button and console are laid out,
 * who deletes its module, what its meta-object reports and whether its texts can be read. Two taps
 * supply what the window does not expose. A message handler counts connection log lines before
 * passing them on, and Qt's object hooks keep a set of live objects in which the module is looked
 * up. The handler is installed once for the run, so its count carries over from test to test,
 * while the hooks and the set start afresh around each test.
 */
#include "ev3legomodule.h"
#include "globalconsolewidget.h"
#include "mainwindow.h"
#include "textcontrast.h"

#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QVBoxLayout>
#include <QtTest>

// Qt's hooks for tools that track objects (qhooks_p.h): slot 3 is called in
// every QObject constructor, slot 4 in every QObject destructor. The window
// keeps its module to itself, so this is how the test finds it.
extern quintptr Q_CORE_EXPORT qtHookData[];

namespace {

constexpr int AddQObjectHook = 3;
constexpr int RemoveQObjectHook = 4;

QSet<QObject *> liveObjects;

// Runs inside the QObject constructor, when the derived parts do not exist yet, so a cast to the
// real type would fail here. Only the pointer is stored; trackedModules() casts later, once the
// objects are complete.
void objectAdded(QObject *object)
{
    liveObjects.insert(object);
}

// The derived parts are already destroyed at this point, so the pointer serves only as a key.
// Objects built before init() are not in the set, and removing them does nothing.
void objectRemoved(QObject *object)
{
    liveObjects.remove(object);
}

// The modules that exist now among the objects built since tracking began.
QList<Ev3LegoModule *> trackedModules()
{
    QList<Ev3LegoModule *> modules;
    for (QObject *object : qAsConst(liveObjects)) {
        if (auto *module = qobject_cast<Ev3LegoModule *>(object))
            modules.append(module);
    }
    return modules;
}

// The host connection logs one line per tryConnect().
int connectAttempts = 0;
// The handler that was active before countingHandler(). Messages must still reach it, or they
// would vanish from the test log.
QtMessageHandler qtTestHandler = nullptr;

void countingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(QLatin1String("Connecting to host")))
        ++connectAttempts;
    qtTestHandler(type, context, message);
}

} // namespace

class tst_MainWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void connectsOnceWhenBuilt();
    void everyClickConnectsAgain();
    void buttonOverConsole();
    void ownsItsModule();
    void metaObject();
    void everyTextIsReadable();
};

void tst_MainWindow::initTestCase()
{
    qtTestHandler = qInstallMessageHandler(countingHandler);
}

void tst_MainWindow::init()
{
    // Emptied before the hooks go in, so the set holds only objects built during the coming test.
    liveObjects.clear();
    qtHookData[AddQObjectHook] = reinterpret_cast<quintptr>(&objectAdded);
    qtHookData[RemoveQObjectHook] = reinterpret_cast<quintptr>(&objectRemoved);
}

void tst_MainWindow::cleanup()
{
    // Runs after the test function has returned, so a window on its stack is already gone. Zero
    // turns a hook off.
    qtHookData[AddQObjectHook] = 0;
    qtHookData[RemoveQObjectHook] = 0;
    liveObjects.clear();
}

void tst_MainWindow::connectsOnceWhenBuilt()
{
    // The counter is never reset, so the tests compare differences, not totals.
    const int before = connectAttempts;
    MainWindow window(QStringLiteral("127.0.0.1"), QStringLiteral("8080"));
    QCOMPARE(connectAttempts, before + 1);
    // Building does not show it.
    QVERIFY(!window.isVisible());

    const QList<Ev3LegoModule *> modules = trackedModules();
    // Also guards the first() calls below, which need a non-empty list.
    QCOMPARE(modules.size(), 1);
    QCOMPARE(modules.first()->hostAddress(), QStringLiteral("127.0.0.1"));
    QCOMPARE(modules.first()->hostPort(), QStringLiteral("8080"));
}

void tst_MainWindow::everyClickConnectsAgain()
{
    MainWindow window(QStringLiteral("127.0.0.1"), QStringLiteral("8080"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *button = window.findChild<QPushButton *>();
    QVERIFY(button);
    QCOMPARE(button->text(), QStringLiteral("Connect"));

    const int before = connectAttempts;
    // mouseClick() delivers press and release before it returns, so the attempt must already be
    // counted on the next line.
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(connectAttempts, before + 1);
    QVERIFY(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(connectAttempts, before + 2);
    QVERIFY(button->isEnabled());
}

void tst_MainWindow::buttonOverConsole()
{
    MainWindow window(QStringLiteral("127.0.0.1"), QStringLiteral("8080"));
    QWidget *central = window.centralWidget();
    QVERIFY(central);
    // Comparing meta-objects demands a plain QWidget; a qobject_cast would accept subclasses too.
    QCOMPARE(central->metaObject(), &QWidget::staticMetaObject);
    auto *layout = qobject_cast<QVBoxLayout *>(central->layout());
    QVERIFY(layout);
    QCOMPARE(layout->count(), 2);

    auto *button = qobject_cast<QPushButton *>(layout->itemAt(0)->widget());
    QVERIFY(button);
    QCOMPARE(button->text(), QStringLiteral("Connect"));
    // With stretch 0 against the console's 100, the button keeps its preferred height and spare
    // height goes to the console. An empty alignment lets each widget fill its cell.
    QCOMPARE(layout->stretch(0), 0);
    QCOMPARE(layout->itemAt(0)->alignment(), Qt::Alignment());

    QVERIFY(qobject_cast<GlobalConsoleWidget *>(layout->itemAt(1)->widget()));
    QCOMPARE(layout->stretch(1), 100);
    QCOMPARE(layout->itemAt(1)->alignment(), Qt::Alignment());

    // The console takes the height the button does not need.
    window.resize(400, 600);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY(layout->itemAt(1)->widget()->height() > 400);
    QCOMPARE(button->height(), button->sizeHint().height());
}

void tst_MainWindow::ownsItsModule()
{
    auto *window = new MainWindow(QStringLiteral("127.0.0.1"), QStringLiteral("8080"));
    const QList<Ev3LegoModule *> modules = trackedModules();
    QCOMPARE(modules.size(), 1);
    // QPointer turns null when its object is destroyed, so it can be checked after the delete,
    // where a raw pointer would dangle.
    QPointer<Ev3LegoModule> module = modules.first();
    // Not a child of the window: the window's destructor deletes it itself.
    QVERIFY(!module->parent());

    delete window;
    QVERIFY(module.isNull());
}

void tst_MainWindow::metaObject()
{
    MainWindow window(QStringLiteral("127.0.0.1"), QStringLiteral("8080"));
    const QMetaObject *meta = window.metaObject();
    QCOMPARE(meta->className(), "MainWindow");
    QCOMPARE(meta->superClass(), &QMainWindow::staticMetaObject);
    // No signals, slots or properties of its own.
    QCOMPARE(meta->methodCount(), QMainWindow::staticMetaObject.methodCount());
    // Both counts include inherited members, so equality with QMainWindow means nothing was added.
    QCOMPARE(meta->propertyCount(), QMainWindow::staticMetaObject.propertyCount());
    QCOMPARE(window.qt_metacast("MainWindow"), static_cast<void *>(&window));
    QCOMPARE(window.qt_metacast(nullptr), nullptr);
    QCOMPARE(window.qt_metacast("QMainWindow"), static_cast<void *>(&window));
}

void tst_MainWindow::everyTextIsReadable()
{
    MainWindow window(QStringLiteral("127.0.0.1"), QStringLiteral("8080"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    qWarning() << "a warning for the test window";
    auto *console = window.findChild<GlobalConsoleWidget *>();
    QTRY_VERIFY(console->toPlainText().contains(QLatin1String("a warning for the test window")));

    const QList<textcontrast::Text> texts = textcontrast::textsUnder(&window);
    // The button, the console's text, placeholder and the warning at least.
    QVERIFY(texts.size() >= 4);
    // One line per unreadable text, so a failing run names them all at once.
    const QStringList failures = textcontrast::unreadable(texts);
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
}

QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
