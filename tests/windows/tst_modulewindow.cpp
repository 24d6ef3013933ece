/*
 * Drives an EV3 module, its real window and an in-process brick together, then reads the results
 * back from the window's widgets. Each test builds a ModuleWindow, starts its brick, shows the
 * window and creates a component, which sets the link searching; connect() then feeds beacons
 * until the link is up. From there a test changes the brick (stalls it, aborts it, replugs its
 * ports) and waits for labels, plots or the brick list to follow. Most of these effects arrive
 * through the event loop, so they are polled with the QTRY macros rather than checked once.
 */
#include "brickheader.h"
#include "brickpicker.h"
#include "ev3.h"
#include "ev3devices.h"
#include "ev3legomodule.h"
#include "fakebrick.h"
#include "zucomponentview.h"
#include "zuvaluebytes.h"
#include "zuvalueplot.h"
#include "zuwindow.h"

#include <QAction>
#include <QLabel>
#include <QLayout>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>
#include <QToolButton>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

namespace {

// Scans the module's prototypes in order and gives the id of the first with this name, or 0 if
// there is none. Callers pass the result straight to createComponent and check what that returns,
// so a wrong name shows up there.
quint32 classNamed(const Ev3LegoModule &module, const QString &name)
{
    for (quint32 id : module.prototypeIds) {
        if (module.prototypes.value(id)->name() == name)
            return id;
    }
    return 0;
}

// The EV3 module in its window, with the brick stand-in.
struct ModuleWindow
{
    FakeBrick brick;
    std::unique_ptr<Ev3LegoModule> module = std::make_unique<Ev3LegoModule>();
    std::unique_ptr<zuWindow> window = std::make_unique<zuWindow>(module.get());

    // The window was built on the raw module pointer, so it has to go before the module. The brick
    // is a plain member and is destroyed after this body, so it outlasts both.
    ~ModuleWindow()
    {
        window.reset();
        module.reset();
    }

    // The components a person starts with: a motor and a distance sensor.
    QList<quint16> createMotorAndSensor()
    {
        QList<quint16> ids;
        ComponentBase *motor = module->createComponent(
            classNamed(*module, QStringLiteral("Ev3MotorControl")), QStringLiteral("drive"));
        ComponentBase *sensor = module->createComponent(
            classNamed(*module, QStringLiteral("Ev3DistanceSensor")), QStringLiteral("front"));
        // An empty list is the failure signal; the caller checks for two ids. On success the
        // motor's id comes first, then the sensor's.
        if (!motor || !sensor)
            return ids;
        module->writeObject(sensor->componentId, QStringLiteral("port"), zuValueBytes(qint32(1)));
        module->writeObject(sensor->componentId, QStringLiteral("timeout"),
                            zuValueBytes(qint32(50)));
        return {motor->componentId, sensor->componentId};
    }

    // Create a component first, as the link starts its search with the first one. The wait runs
    // the event loop between polls, which lets link and brick progress, and a beacon goes out on
    // each poll that finds the link searching. If the link is already connected it returns true at
    // once; at the timeout it returns false.
    bool connect(int timeoutMs = 10000)
    {
        return QTest::qWaitFor(
            [this] {
                if (module->link()->connectionState() == Ev3::Searching)
                    brick.sendBeacon();
                return module->link()->connectionState() == Ev3::Connected;
            },
            timeoutMs);
    }

    // Looks the label up by object name at any depth in the window; null if there is none.
    QLabel *label(const char *name) const
    {
        return window->findChild<QLabel *>(QLatin1String(name));
    }
};

// Where a widget lies in the window.
QRect inWindow(const QWidget *widget, const QWidget *window)
{
    // The window must be an ancestor of the widget, as mapTo requires. Using the window's
    // coordinates lets widgets with different parents be compared.
    return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size());
}

} // namespace

// The EV3 module's window as a teacher sees it: the components in view, the
// module's plots honest across an outage, the losses kept (fixed ports: run
// in a private network).
class tst_ModuleWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each test makes its own ModuleWindow, so no link state, loss count or heard brick carries
    // over to the next.
    void componentsInViewAtTheDefaultSize();
    void modulePlotsShowAnOutageAsAGap();
    void headerKeepsTheLosses();
    void headerShowsThePorts();
    void brickPickedFromTheKeyboard();
};

void tst_ModuleWindow::componentsInViewAtTheDefaultSize()
{
    ModuleWindow m;
    QVERIFY(m.brick.start());
    m.brick.setAnswerReads(true);
    m.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m.window.get()));
    // The views are only promised to fit at this size, so it is pinned before anything is
    // measured.
    QCOMPARE(m.window->size(), QSize(960, 720));
    const QList<quint16> ids = m.createMotorAndSensor();
    QCOMPARE(ids.size(), 2);
    QVERIFY(m.connect());
    auto *header = qobject_cast<BrickHeader *>(m.window->moduleWidget());
    QVERIFY(header);
    QTRY_VERIFY(!header->picker()->isOpen());
    // Either figure will do. Waiting for one means the status line already carries its battery
    // text when the positions are measured.
    QTRY_VERIFY(m.label("statusText")->text().contains(QLatin1String("8.0 V"))
                || m.label("statusText")->text().contains(QLatin1String("7.9 V")));

    // Both views whole inside the part of the list the window shows, below
    // the status line, without any scrolling (once the folding has been
    // laid out).
    QScrollArea *scroll = m.window->findChild<QScrollArea *>();
    QVERIFY(scroll);
    const auto outOfView = [&] {
        // Collects one entry per component that is missing, hidden or not wholly inside the
        // viewport, so an empty string means success. Both rectangles are worked out afresh on
        // each call, which lets the check below be retried while the layout settles.
        QStringList out;
        const QRect shown = inWindow(scroll->viewport(), m.window.get());
        for (quint16 id : ids) {
            const zuComponentView *view = m.window->componentView(id);
            const QRect where = view ? inWindow(view, m.window.get()) : QRect();
            if (!view || !view->isVisible() || !shown.contains(where))
                out << QStringLiteral("component %1 at %2 to %3, the list shows %4 to %5")
                           .arg(id)
                           .arg(where.top())
                           .arg(where.bottom())
                           .arg(shown.top())
                           .arg(shown.bottom());
        }
        return out.join(QLatin1String("; "));
    };
    // Comparing with an empty string, rather than testing a bool, makes a failure print the
    // positions that were wrong.
    QTRY_COMPARE(outOfView(), QString());
    QCOMPARE(scroll->verticalScrollBar()->value(), 0);
    // QRect::bottom() is the last row inside the rectangle, so touching neighbours pass: a label
    // ending at 99 is above a viewport starting at 100.
    QVERIFY(inWindow(m.label("statusText"), m.window.get()).bottom()
            < inWindow(scroll->viewport(), m.window.get()).top());
}

void tst_ModuleWindow::modulePlotsShowAnOutageAsAGap()
{
    ModuleWindow m;
    QVERIFY(m.brick.start());
    m.brick.setBattery(7.9f, 82);
    m.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m.window.get()));
    zuComponentView *own = m.window->moduleView();
    QVERIFY(own);
    auto *toggle = m.window->findChild<QToolButton *>(QStringLiteral("moduleViewToggle"));
    QVERIFY(toggle);
    toggle->click();
    zuValuePlot *battery = own->plot(QStringLiteral("battery"));
    zuValuePlot *level = own->plot(QStringLiteral("batteryLevel"));
    QVERIFY(battery && level);

    // A motor: the link reads the battery while nothing else is asked.
    QVERIFY(m.module->createComponent(classNamed(*m.module, QStringLiteral("Ev3MotorControl"))));
    QVERIFY(m.connect());
    // Without a sample before the outage there would be no first line for the gap to end.
    QTRY_VERIFY_WITH_TIMEOUT(battery->hasSamples(), 5000);

    // Away for a while: not read, a gap, no fall to 0 V.
    m.brick.setRefuseConnections(true);
    // Refusal is switched on before the drop, so the link cannot get back in before the outage has
    // been seen.
    m.brick.abortClient();
    QTRY_COMPARE(m.module->link()->connectionState(), Ev3::Searching);
    QTRY_COMPARE(own->valueLabel(QStringLiteral("battery"))->text(), QStringLiteral("not read"));
    QTRY_VERIFY(!battery->gaps().isEmpty());
    QTest::qWait(1500); // the gap has a width worth drawing
    m.brick.setRefuseConnections(false);
    QVERIFY(m.connect());
    // The second line begins with the first sample after the outage, not with the connection
    // itself, so this needs its own wait.
    QTRY_COMPARE_WITH_TIMEOUT(battery->stretches().size(), 2, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(level->stretches().size(), 2, 5000);

    for (zuValuePlot *plot : {battery, level}) {
        const QVector<QVector<QPointF>> lines = plot->stretches();
        QCOMPARE(plot->gaps().size(), 1);
        const auto [from, to] = plot->gaps().first();
        // Gap ends are in seconds relative to now, so a gap from -3.0 to -1.2 is 1.8 wide. The 1.5
        // s wait above leaves a margin over this bound.
        QVERIFY(to - from >= 1.0);
        // The line stops at the gap and goes on after it; nothing near 0.
        QVERIFY(lines.first().last().x() <= from);
        QVERIFY(lines.last().first().x() >= to);
        // One bound serves both plots: 7.9 V and 82 % lie above 7.0, while a point drawn at zero
        // fails.
        for (const QVector<QPointF> &line : lines) {
            for (const QPointF &point : line)
                QVERIFY2(point.y() > 7.0, qPrintable(QString::number(point.y())));
        }
    }
}

void tst_ModuleWindow::headerKeepsTheLosses()
{
    ModuleWindow m;
    QVERIFY(m.brick.start());
    m.window->show();
    QLabel *losses = m.label("lossHistory");
    QVERIFY(losses);
    // Taken once at the start; the same time must still stand in the text after both losses.
    const QString started = m.module->startTime();
    QCOMPARE(losses->text(), QStringLiteral("No connection lost since %1.").arg(started));
    QVERIFY(m.module->createComponent(classNamed(*m.module, QStringLiteral("Ev3MotorControl"))));

    // Lost twice, back each time: the count and the last reason stay.
    const QRegularExpression lost(QRegularExpression::anchoredPattern(
        QStringLiteral("Lost (once|2 times) since %1; the last at (\\d\\d:\\d\\d:\\d\\d): (.+)")
            .arg(QRegularExpression::escape(started))));
    // Module and window live through both rounds, so the count adds up. In the second round the
    // first connect() returns at once, as the first round ended connected.
    for (const char *times : {"once", "2 times"}) {
        QVERIFY(m.connect());
        m.brick.setStalled(true);
        // The socket is not closed here: the link has to give up by itself after 4 s of silence,
        // hence the long timeout.
        QTRY_VERIFY_WITH_TIMEOUT(m.module->link()->connectionState() != Ev3::Connected, 10000);
        m.brick.setStalled(false);
        QVERIFY(m.connect());
        QTRY_COMPARE(m.module->statusTone(), ModuleBaseAppVRK::StatusGood);
        const QRegularExpressionMatch match = lost.match(losses->text());
        QVERIFY2(match.hasMatch(), qPrintable(losses->text()));
        QCOMPARE(match.captured(1), QLatin1String(times));
        QCOMPARE(match.captured(2), m.module->lastLossTime());
        QCOMPARE(match.captured(3), QStringLiteral("No reply from the EV3 for 4 s."));
        // The status line itself is clean again.
        QVERIFY2(!m.label("statusText")->text().contains(QLatin1String("No reply")),
                 qPrintable(m.label("statusText")->text()));
    }
}

void tst_ModuleWindow::headerShowsThePorts()
{
    ModuleWindow m;
    // The first four entries are ports 1 to 4, the last four A to D. So Color at index 3 is
    // expected as "4 colour" and LargeMotor at index 4 as "A large motor".
    m.brick.setPortTypes({Ev3Device::Touch, Ev3Device::None, Ev3Device::None, Ev3Device::Color,
                          Ev3Device::LargeMotor, Ev3Device::None, Ev3Device::None,
                          Ev3Device::None});
    QVERIFY(m.brick.start());
    m.window->show();
    QLabel *ports = m.label("brickPorts");
    QVERIFY(ports);
    // Nothing known before a brick is connected.
    QVERIFY(!ports->isVisibleTo(m.window.get()));
    QVERIFY(m.module->createComponent(classNamed(*m.module, QStringLiteral("Ev3MotorControl"))));
    QVERIFY(m.connect());
    const QString seen
        = QStringLiteral("Ports: 1 touch \u00b7 2 none \u00b7 3 none \u00b7 4 colour "
                         "\u00b7 A large motor \u00b7 B none \u00b7 C none \u00b7 D none");
    QTRY_COMPARE_WITH_TIMEOUT(ports->text(), seen, 5000);
    // isVisibleTo asks whether the label is hidden within the window, so the answer does not
    // depend on the window being on screen yet.
    QVERIFY(ports->isVisibleTo(m.window.get()));

    // A sensor plugged into port 2: the line follows.
    m.brick.setPortTypes({Ev3Device::Touch, Ev3Device::Ultrasonic, Ev3Device::None,
                          Ev3Device::Color, Ev3Device::LargeMotor, Ev3Device::None, Ev3Device::None,
                          Ev3Device::None});
    // The test does nothing to reconnect, so the new port type has to arrive over the running
    // link.
    QTRY_VERIFY_WITH_TIMEOUT(ports->text().contains(QStringLiteral("2 ultrasonic")), 10000);

    // Gone: no ports line.
    m.brick.setRefuseConnections(true);
    m.brick.abortClient();
    QTRY_VERIFY(!ports->isVisibleTo(m.window.get()));
}

void tst_ModuleWindow::brickPickedFromTheKeyboard()
{
    // Two bricks heard: the list is open. From the window's first control,
    // Tab reaches the list and goes on past it; Enter on a row takes that
    // brick.
    ModuleWindow m;
    QVERIFY(m.brick.start());
    QUdpSocket other;
    // A separate loopback address gives the second beacon its own sender; port 0 lets the system
    // pick a free one.
    QVERIFY(other.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
    const QByteArray otherBeacon = "Serial-Number: 00165300000B\r\nPort: 5555\r\nName: Bravo\r\n"
                                   "Protocol: EV3\r\n";
    m.window->show();
    // Keyboard focus needs an active window; without one QApplication::focusWidget() is null.
    QApplication::setActiveWindow(m.window.get());
    QVERIFY(QTest::qWaitForWindowActive(m.window.get()));
    QVERIFY(m.module->createComponent(classNamed(*m.module, QStringLiteral("Ev3MotorControl"))));
    QVERIFY(m.connect());
    auto *header = qobject_cast<BrickHeader *>(m.window->moduleWidget());
    QVERIFY(header);
    // The lambda is called inside the macro's expression, so each poll sends the beacon again
    // until both bricks are listed.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            other.writeDatagram(otherBeacon, QHostAddress::LocalHost, 3015);
            return m.module->recentBricks().size() == 2;
        }(),
        5000);
    QTRY_VERIFY(header->picker()->isOpen());
    auto *rows = header->picker()->findChild<QTableWidget *>(QStringLiteral("bricks"));
    QVERIFY(rows);

    m.window->reconnectAction()->associatedWidgets().first()->setFocus();
    QTRY_VERIFY(QApplication::focusWidget());
    QStringList passed;
    // The limit of 20 ends the walk if Tab never reaches the list; the names passed on the way
    // then go into the failure message.
    for (int i = 0; i < 20 && !rows->hasFocus(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        passed << QApplication::focusWidget()->objectName();
    }
    QVERIFY2(rows->hasFocus(), qPrintable(passed.join(QLatin1String(", "))));
    // A row to see the focus on.
    QVERIFY(rows->currentRow() >= 0);

    int bravo = -1;
    // The row is found by serial number, so the test does not depend on how the list is sorted.
    for (int row = 0; row < rows->rowCount(); ++row) {
        if (rows->item(row, BrickPicker::SerialColumn)->text() == QLatin1String("00165300000B"))
            bravo = row;
    }
    QVERIFY(bravo >= 0);
    // At most one of the two loops moves the selection: from row 0 to row 1 takes one Down and no
    // Up.
    while (rows->currentRow() < bravo)
        QTest::keyClick(rows, Qt::Key_Down);
    while (rows->currentRow() > bravo)
        QTest::keyClick(rows, Qt::Key_Up);
    QTest::keyClick(rows, Qt::Key_Return);
    QCOMPARE(m.module->chosenBrick(), QStringLiteral("00165300000B"));

    // A table widget by default uses Tab to step through its cells, which would hold the focus
    // here; it has to move on to another widget instead.
    QTest::keyClick(rows, Qt::Key_Tab);
    QVERIFY(!rows->hasFocus());
    QVERIFY(QApplication::focusWidget() != nullptr);
}

QTEST_MAIN(tst_ModuleWindow)
#include "tst_modulewindow.moc"
