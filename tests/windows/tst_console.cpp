#include "globalconsolewidget.h"
#include "textcontrast.h"

#include <QMutex>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextBlock>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// The handler that was there before any console: it records what reaches it
// and passes it on to Qt Test's, except the bulk lines of the tests below.
QtMessageHandler qtTestHandler = nullptr;
// Guards recorded: Qt calls a message handler on the thread that logs, so a worker can append
// while the test thread reads.
QMutex recordedMutex;
QStringList recorded;

const QString bulkPrefix = QStringLiteral("bulk ");

void recordingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(bulkPrefix))
        return;
    {
        // The inner scope releases the mutex before the next handler runs, so other logging
        // threads do not wait for its output.
        QMutexLocker locker(&recordedMutex);
        recorded.append(message);
    }
    qtTestHandler(type, context, message);
}

bool recordedContains(const QString &message)
{
    QMutexLocker locker(&recordedMutex);
    return recorded.contains(message);
}

QStringList lines(const GlobalConsoleWidget &console)
{
    // Skipping empty parts makes an empty console give an empty list instead of one empty string.
    return console.toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The text of the console's line for message, after its time stamp; empty if
// no line holds it.
QString shownAs(const GlobalConsoleWidget &console, const QString &message)
{
    // The stamp is 14 characters: twelve for the time and two spaces. For "12:34:56.789  warning:
    // Unlock failed" and the message "Unlock failed" the result is "warning: Unlock failed", so a
    // caller that compares it with the message also notices an unexpected prefix.
    static const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d  "));
    for (const QString &line : lines(console)) {
        const QRegularExpressionMatch match = stamp.match(line);
        if (match.hasMatch() && line.endsWith(message))
            return line.mid(match.capturedLength());
    }
    return QString();
}

// The colour a line is drawn in: its own, or the edit's text colour.
QColor colourOf(const GlobalConsoleWidget &console, const QString &message)
{
    // Takes the first line that ends with message. If several of its fragments carry a colour, the
    // last one wins; with no such line the result is an invalid QColor, which callers can wait on.
    for (QTextBlock block = console.document()->begin(); block.isValid(); block = block.next()) {
        if (!block.text().endsWith(message))
            continue;
        QColor colour = console.palette().color(QPalette::Text);
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.hasProperty(QTextFormat::ForegroundBrush))
                colour = format.foreground().color();
        }
        return colour;
    }
    return QColor();
}

} // namespace

class tst_Console : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void showsLogAsTheDebugStreamWroteIt_data();
    void showsLogAsTheDebugStreamWroteIt();
    void chainsToPreviousHandler();
    void installsOnce();
    void everyConsoleShowsTheLog();
    void laterConsoleShowsRecentHistory();
    void otherThreadsReachTheConsoleThread();
    void burstArrivesInOneBatch();
    void keepsTheLastLines();
    void followsTheNewestLine();
    void scrolledUpStaysPut();
    void destroyedWhileMessagesArrive();
    void levelsHaveReadableColours();
};

void tst_Console::initTestCase()
{
    // Has to come before the first console, so that the handler the console finds and chains to is
    // recordingHandler. The returned handler is kept because recordingHandler calls it without a
    // null check.
    qtTestHandler = qInstallMessageHandler(recordingHandler);
    QVERIFY(qtTestHandler);
}

void tst_Console::showsLogAsTheDebugStreamWroteIt_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("expected");

    // The link's phrases, written as the link writes them.
    QTest::newRow("broadcast") << int(QtDebugMsg)
                               << QStringLiteral("Broadcast from \"10.0.0.7\" on port 5555");
    // QDebug puts a space between items and quotes around a QString, but not around a char
    // literal. Streaming "(SN=", the serial and ") on port 5555" therefore gives the odd-looking
    // (SN= "0016534E7A31" ) on port 5555.
    QTest::newRow("connecting")
        << int(QtDebugMsg)
        << QStringLiteral("Connecting to \"10.0.0.7\" (SN= \"0016534E7A31\" ) on port 5555");
    QTest::newRow("unlock") << int(QtDebugMsg) << QStringLiteral("Sending unlock message");
    QTest::newRow("info") << int(QtInfoMsg) << QStringLiteral("info: Connection confirmed");
    QTest::newRow("warning") << int(QtWarningMsg) << QStringLiteral("warning: Unlock failed");
    QTest::newRow("critical") << int(
        QtCriticalMsg) << QStringLiteral("critical: Broadcast from \"10.0.0.7\" on port 5555");
}

void tst_Console::showsLogAsTheDebugStreamWroteIt()
{
    QFETCH(int, type);
    QFETCH(QString, expected);

    GlobalConsoleWidget console;
    const QString tag = QTest::currentDataTag();
    QMessageLogger logger;
    // Returns the QDebug by value; the message is sent when the last copy goes, at the end of the
    // statement that streams into it.
    const auto stream = [&logger](int type) {
        switch (type) {
        case QtInfoMsg:
            return logger.info();
        case QtWarningMsg:
            return logger.warning();
        case QtCriticalMsg:
            return logger.critical();
        default:
            return logger.debug();
        }
    };
    const QString address = QStringLiteral("10.0.0.7");
    // The critical row streams the same text as the broadcast row, so only the level's prefix
    // tells their expected lines apart.
    if (tag == QLatin1String("broadcast") || tag == QLatin1String("critical"))
        stream(type) << "Broadcast from" << address << "on port" << 5555;
    else if (tag == QLatin1String("connecting"))
        stream(type) << "Connecting to" << address << "(SN=" << QStringLiteral("0016534E7A31")
                     << ") on port 5555";
    else if (tag == QLatin1String("unlock"))
        stream(type) << "Sending unlock message";
    else if (tag == QLatin1String("info"))
        stream(type) << "Connection confirmed";
    else
        stream(type) << "Unlock failed";

    QTRY_COMPARE(shownAs(console, expected), expected);
    // One line per message, each with its stamp.
    QCOMPARE(lines(console).filter(expected).size(), 1);
}

void tst_Console::chainsToPreviousHandler()
{
    GlobalConsoleWidget console;
    qDebug() << "Chained" << 42 << QStringLiteral("text");
    const QString message = QStringLiteral("Chained 42 \"text\"");
    QVERIFY(recordedContains(message));
    QTRY_COMPARE(shownAs(console, message), message);
}

void tst_Console::installsOnce()
{
    // Whatever is installed after the console's handler stays installed:
    // neither a new console nor an explicit install replaces it.
    const QtMessageHandler consoleHandler = qInstallMessageHandler(recordingHandler);
    // Needs the console's handler to be the current one already, which the consoles of the earlier
    // tests see to; with recordingHandler still on top this check fails.
    QVERIFY(consoleHandler != recordingHandler);
    {
        GlobalConsoleWidget console;
        GlobalConsoleWidget::installMessageHandler();
        // Installing returns the handler it replaces, so getting recordingHandler back shows that
        // neither call above put another one on top.
        QVERIFY(qInstallMessageHandler(recordingHandler) == recordingHandler);
    }
    // Puts the console's handler back in front; without it the consoles of the later tests would
    // get no messages, since building one does not install it again.
    qInstallMessageHandler(consoleHandler);

    // And the chain does not pass a message twice.
    {
        // Held only for the clearing: the qDebug below runs recordingHandler on this same thread,
        // which would deadlock on a mutex still locked here.
        QMutexLocker locker(&recordedMutex);
        recorded.clear();
    }
    qDebug() << "Once";
    QMutexLocker locker(&recordedMutex);
    QCOMPARE(recorded.count(QStringLiteral("Once")), 1);
}

void tst_Console::everyConsoleShowsTheLog()
{
    GlobalConsoleWidget first;
    GlobalConsoleWidget second;
    qDebug() << "For both";
    const QString message = QStringLiteral("For both");
    QTRY_COMPARE(shownAs(first, message), message);
    QTRY_COMPARE(shownAs(second, message), message);
}

void tst_Console::laterConsoleShowsRecentHistory()
{
    qDebug() << "Logged before the console";
    GlobalConsoleWidget console;
    const QString message = QStringLiteral("Logged before the console");
    // A plain compare, with no event loop in between: the history must be in the text when the
    // constructor returns.
    QCOMPARE(shownAs(console, message), message);
}

void tst_Console::otherThreadsReachTheConsoleThread()
{
    GlobalConsoleWidget console;
    QThread *shownOn = nullptr;
    // A direct connection runs the lambda on whichever thread emits the signal. A queued one would
    // run it on the test's thread and hide an emission from the worker.
    connect(
        &console, &GlobalConsoleWidget::linesShown, this,
        [&shownOn] { shownOn = QThread::currentThread(); }, Qt::DirectConnection);

    std::unique_ptr<QThread> thread(QThread::create([] { qDebug() << "From a worker"; }));
    thread->start();
    // Blocks without running the event loop, so the message is logged and the worker finished
    // before the console can handle anything queued to it.
    QVERIFY(thread->wait(5000));

    const QString message = QStringLiteral("From a worker");
    QTRY_COMPARE(shownAs(console, message), message);
    QCOMPARE(shownOn, console.thread());
    QVERIFY(recordedContains(message));
}

void tst_Console::burstArrivesInOneBatch()
{
    GlobalConsoleWidget console;
    QSignalSpy shown(&console, &GlobalConsoleWidget::linesShown);
    // The event loop does not run in between: one queued call, one insertion.
    for (int i = 0; i < 1000; ++i)
        qDebug().noquote() << bulkPrefix + QString::number(i);
    QVERIFY(shown.wait());
    QCOMPARE(shown.count(), 1);
    QCOMPARE(shown.first().first().toInt(), 1000);
    // lines() drops empty lines but blockCount() counts them, so equality means the batch left no
    // blank line at either end or in between.
    QCOMPARE(console.document()->blockCount(), lines(console).size());
    QVERIFY(lines(console).last().endsWith(QStringLiteral("bulk 999")));
}

void tst_Console::keepsTheLastLines()
{
    GlobalConsoleWidget console;
    // 250 lines too many: numbers 0 to MaxLines + 249 are logged, and the first one left must be
    // total - MaxLines = 250.
    const int total = GlobalConsoleWidget::MaxLines + 250;
    for (int i = 0; i < total; ++i) {
        qDebug().noquote() << bulkPrefix + QString::number(i);
        // Some batches on the way, some lines pending.
        if (i % 1000 == 0)
            QCoreApplication::processEvents();
    }
    QTRY_VERIFY(
        console.document()->lastBlock().text().endsWith(bulkPrefix + QString::number(total - 1)));
    QCOMPARE(console.document()->blockCount(), GlobalConsoleWidget::MaxLines);
    QVERIFY(console.document()->firstBlock().text().endsWith(
        bulkPrefix + QString::number(total - GlobalConsoleWidget::MaxLines)));
}

namespace {

// Logs count bulk lines and waits until the console has shown them.
bool logAndShow(GlobalConsoleWidget &console, int count, const QString &tag)
{
    QSignalSpy shown(&console, &GlobalConsoleWidget::linesShown);
    for (int i = 0; i < count; ++i)
        qDebug().noquote() << bulkPrefix + tag + QString::number(i);
    const QString last = bulkPrefix + tag + QString::number(count - 1);
    return QTest::qWaitFor([&] { return console.document()->lastBlock().text().endsWith(last); },
                           5000);
}

bool atEnd(const GlobalConsoleWidget &console)
{
    const QScrollBar *bar = console.verticalScrollBar();
    return bar->maximum() > 0 && bar->value() == bar->maximum();
}

} // namespace

void tst_Console::followsTheNewestLine()
{
    GlobalConsoleWidget console;
    console.resize(500, 160);
    console.show();
    QVERIFY(QTest::qWaitForWindowExposed(&console));
    QVERIFY(logAndShow(console, 200, QStringLiteral("a")));
    QVERIFY(atEnd(console));
    QVERIFY(console.isFollowing());

    // Maximised and restored, then wider and narrower (lines wrap anew):
    // the newest lines still come into view.
    for (const QSize size :
         {QSize(1400, 1000), QSize(500, 160), QSize(300, 160), QSize(700, 120)}) {
        console.resize(size);
        QCoreApplication::processEvents();
        QVERIFY(
            logAndShow(console, 5, QStringLiteral("b%1x%2 ").arg(size.width()).arg(size.height())));
        QVERIFY2(atEnd(console),
                 qPrintable(QStringLiteral("%1x%2: %3 of %4")
                                .arg(size.width())
                                .arg(size.height())
                                .arg(console.verticalScrollBar()->value())
                                .arg(console.verticalScrollBar()->maximum())));
    }

    // Full: the oldest lines go at the top while the view follows.
    QVERIFY(logAndShow(console, GlobalConsoleWidget::MaxLines, QStringLiteral("c")));
    QCOMPARE(console.document()->blockCount(), GlobalConsoleWidget::MaxLines);
    QVERIFY(atEnd(console));
    QVERIFY(console.isFollowing());
}

void tst_Console::scrolledUpStaysPut()
{
    GlobalConsoleWidget console;
    console.resize(500, 160);
    console.show();
    QVERIFY(QTest::qWaitForWindowExposed(&console));
    QVERIFY(logAndShow(console, 200, QStringLiteral("a")));
    QScrollBar *bar = console.verticalScrollBar();

    // The reader scrolls up to read: new lines do not pull the view away,
    // a new size neither.
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    QVERIFY(!console.isFollowing());
    const int reading = bar->value();
    QVERIFY(logAndShow(console, 20, QStringLiteral("b")));
    QCOMPARE(bar->value(), reading);
    console.resize(520, 170);
    QCoreApplication::processEvents();
    QVERIFY(!console.isFollowing());
    QVERIFY(!atEnd(console));

    // Ctrl+End: the newest line, and following again.
    QTest::keyClick(&console, Qt::Key_End, Qt::ControlModifier);
    QVERIFY(atEnd(console));
    QVERIFY(console.isFollowing());
    QVERIFY(logAndShow(console, 20, QStringLiteral("c")));
    QVERIFY(atEnd(console));

    // Up again, then scrolled back down by hand: following again too.
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    QVERIFY(!console.isFollowing());
    bar->triggerAction(QAbstractSlider::SliderToMaximum);
    QVERIFY(console.isFollowing());
    QVERIFY(logAndShow(console, 20, QStringLiteral("d")));
    QVERIFY(atEnd(console));
    // Ctrl+Home goes to the oldest line.
    QTest::keyClick(&console, Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(bar->value(), 0);
    QVERIFY(!console.isFollowing());
}

void tst_Console::destroyedWhileMessagesArrive()
{
    std::atomic<bool> stop{false};
    std::atomic<int> logged{0};
    std::thread worker([&] {
        // Bounded in time, whatever the main thread does.
        QElapsedTimer running;
        running.start();
        for (int i = 0; !stop.load() && running.elapsed() < 20000; ++i) {
            qDebug().noquote() << bulkPrefix + QString::number(i);
            logged.store(i + 1);
        }
    });
    // Waits until the worker is really logging, so that the consoles below overlap with it.
    QTRY_VERIFY(logged.load() > 0);

    // Consoles come and go while the worker logs: some with calls queued to
    // them, some in the middle of a batch.
    const int loggedBefore = logged.load();
    for (int round = 0; round < 200; ++round) {
        auto *console = new GlobalConsoleWidget;
        // Round 3 handles events while the console lives, so it takes in lines. Round 5 deletes it
        // first and handles events afterwards, when calls queued for the deleted console would do
        // their harm. Round 1 does neither, and round 15 does both.
        if (round % 3 == 0)
            QCoreApplication::processEvents();
        delete console;
        if (round % 5 == 0)
            QCoreApplication::processEvents();
    }
    const int loggedDuring = logged.load() - loggedBefore;
    stop.store(true);
    // Joined before the check below, because a failing QVERIFY2 returns from the function and
    // destroying a joinable std::thread ends the process.
    worker.join();
    QVERIFY2(loggedDuring > 0, "the worker logged nothing while consoles came and went");

    // The process's log still works for a console built afterwards.
    GlobalConsoleWidget last;
    qDebug() << "After the worker";
    const QString message = QStringLiteral("After the worker");
    QTRY_COMPARE(shownAs(last, message), message);
}

void tst_Console::levelsHaveReadableColours()
{
    GlobalConsoleWidget console;
    console.resize(500, 300);
    console.show();
    QSignalSpy shown(&console, &GlobalConsoleWidget::linesShown);
    // One batch of three runs.
    qWarning() << "level warning";
    qCritical() << "level critical";
    qDebug() << "level plain";
    QVERIFY(shown.wait());
    const QColor text = console.palette().color(QPalette::Text);
    const QColor amber = GlobalConsoleWidget::levelColour(QtWarningMsg, console.palette());
    const QColor red = GlobalConsoleWidget::levelColour(QtCriticalMsg, console.palette());
    // The three colours must differ, or the comparisons below could pass with the levels mixed up.
    QVERIFY(amber != text && red != text && amber != red);
    QCOMPARE(colourOf(console, QStringLiteral("level warning")), amber);
    QCOMPARE(colourOf(console, QStringLiteral("level critical")), red);
    QCOMPARE(colourOf(console, QStringLiteral("level plain")), text);

    // Someone clicked into the warning: a plain line does not take its colour.
    const QTextBlock warning = console.document()->findBlock(
        console.document()->find(QStringLiteral("level warning")).position());
    QTextCursor cursor = console.textCursor();
    // The stamp takes 14 characters, so 20 lands six characters into the "warning: " prefix,
    // inside the coloured text.
    cursor.setPosition(warning.position() + 20);
    console.setTextCursor(cursor);
    qInfo() << "level info after a click";
    QTRY_VERIFY(colourOf(console, QStringLiteral("level info after a click")).isValid());
    QCOMPARE(colourOf(console, QStringLiteral("level info after a click")), text);

    // A console built later draws the history in the same colours.
    GlobalConsoleWidget later;
    QCOMPARE(colourOf(later, QStringLiteral("level warning")), amber);
    QCOMPARE(colourOf(later, QStringLiteral("level plain")), text);

    // Every text of the console, placeholder and lines, reads at 4.5:1.
    GlobalConsoleWidget empty;
    // textsUnder() includes the widget itself and looks at the active and inactive palettes, so
    // the contrast must also hold in a window without focus. The failures are joined so that one
    // run reports them all.
    for (GlobalConsoleWidget *each : {&console, &empty}) {
        const QStringList failures = textcontrast::unreadable(textcontrast::textsUnder(each));
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
    }
}

QTEST_MAIN(tst_Console)
#include "tst_console.moc"
