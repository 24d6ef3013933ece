#include "globalconsolewidget.h"

#include "zucontrast.h"

#include <QFontDatabase>
#include <QKeyEvent>
#include <QMutex>
#include <QMutexLocker>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTime>
#include <QTimer>
#include <QVector>

// The process-wide end of the log: the one message handler, the consoles it
// feeds and a short history for consoles built later. It is never destroyed,
// so that messages logged during the process's exit still find it.
class ConsoleHub
{
public:
    static ConsoleHub *instance()
    {
        static ConsoleHub *hub = new ConsoleHub;
        return hub;
    }

    void install()
    {
        // Under the mutex: a message of another thread waits here until the
        // previous handler is known, so it reaches stderr too.
        QMutexLocker locker(&m_mutex);
        if (m_installed)
            return;
        m_installed = true;
        m_previous = qInstallMessageHandler(&ConsoleHub::handleMessage);
    }

    // Registers a console and gives it the history to start from.
    QVector<GlobalConsoleWidget::Line> attach(GlobalConsoleWidget *console)
    {
        QMutexLocker locker(&m_mutex);
        m_consoles.append(console);
        return m_history;
    }

    void detach(GlobalConsoleWidget *console)
    {
        QMutexLocker locker(&m_mutex);
        m_consoles.removeAll(console);
    }

    QMutex *mutex() { return &m_mutex; }

private:
    static void handleMessage(QtMsgType type, const QMessageLogContext &context,
                              const QString &message)
    {
        ConsoleHub *hub = instance();
        // A message logged while this thread delivers one (by Qt itself,
        // while it posts an event) would wait for the mutex this thread
        // holds: it goes only to the previous handler.
        // (That thread holds the mutex, so it may read m_previous as is.)
        static thread_local bool delivering = false;
        QtMessageHandler previous = nullptr;
        if (delivering) {
            previous = hub->m_previous;
        } else {
            delivering = true;
            previous = hub->deliver({type, GlobalConsoleWidget::formatLine(type, message)});
            delivering = false;
        }
        if (previous)
            previous(type, context, message);
    }

    // Returns the handler to chain to.
    QtMessageHandler deliver(const GlobalConsoleWidget::Line &line)
    {
        QMutexLocker locker(&m_mutex);
        m_history.append(line);
        if (m_history.size() > GlobalConsoleWidget::HistoryLines)
            m_history.removeFirst();

        for (GlobalConsoleWidget *console : qAsConst(m_consoles)) {
            console->m_pending.append(line);
            if (console->m_pending.size() > GlobalConsoleWidget::MaxLines)
                console->m_pending.removeFirst();
            if (console->m_flushQueued)
                continue;
            // Queued, so that the console is only touched on its own thread.
            // The console cannot go away meanwhile: its destructor waits
            // for this mutex, and a destroyed object's queued calls are
            // dropped.
            console->m_flushQueued = true;
            QMetaObject::invokeMethod(
                console, [console] { console->flushPending(); }, Qt::QueuedConnection);
        }
        return m_previous;
    }

    QMutex m_mutex;
    bool m_installed = false;
    QtMessageHandler m_previous = nullptr;
    QVector<GlobalConsoleWidget *> m_consoles;
    QVector<GlobalConsoleWidget::Line> m_history;
};

GlobalConsoleWidget::GlobalConsoleWidget(QWidget *parent)
    : QPlainTextEdit(parent)
    , m_flushTimer(new QTimer(this))
{
    setReadOnly(true);
    setMaximumBlockCount(MaxLines);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setPlaceholderText(tr("Log messages appear here."));
    QPalette muted = palette();
    muted.setColor(QPalette::PlaceholderText,
                   zuContrast::muted(muted.color(QPalette::Text), muted.color(QPalette::Base)));
    setPalette(muted);

    m_flushTimer->setSingleShot(true);
    connect(m_flushTimer, &QTimer::timeout, this, &GlobalConsoleWidget::flushPending);

    // The view's own following holds only while the scroll bar sits at its
    // end when a line comes; a new size, or lines wrapped anew later, move
    // the end away from it. Whether to follow is the reader's: it changes
    // only when they scroll (the wheel, the bar, the keys all act through
    // the bar's actions), and the end is kept in view while it holds.
    QScrollBar *bar = verticalScrollBar();
    connect(bar, &QScrollBar::actionTriggered, this, &GlobalConsoleWidget::noteScrolled);
    connect(bar, &QScrollBar::rangeChanged, this, &GlobalConsoleWidget::keepFollowing);

    installMessageHandler();
    showLines(ConsoleHub::instance()->attach(this));
}

GlobalConsoleWidget::~GlobalConsoleWidget()
{
    ConsoleHub::instance()->detach(this);
}

void GlobalConsoleWidget::installMessageHandler()
{
    ConsoleHub::instance()->install();
}

void GlobalConsoleWidget::appendMessage(const QString &message)
{
    appendPlainText(message);
    keepFollowing();
}

void GlobalConsoleWidget::noteScrolled()
{
    // The bar's position is the new one already, its value not yet.
    const QScrollBar *bar = verticalScrollBar();
    m_following = bar->sliderPosition() >= bar->maximum();
}

void GlobalConsoleWidget::keepFollowing()
{
    QScrollBar *bar = verticalScrollBar();
    if (m_following && bar->value() != bar->maximum())
        bar->setValue(bar->maximum());
}

void GlobalConsoleWidget::scrollToEnd()
{
    m_following = true;
    keepFollowing();
}

void GlobalConsoleWidget::keyPressEvent(QKeyEvent *event)
{
    // A read-only view scrolls on its own for End, not for Ctrl+End.
    if (event == QKeySequence::MoveToEndOfDocument) {
        scrollToEnd();
        event->accept();
        return;
    }
    if (event == QKeySequence::MoveToStartOfDocument) {
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

QString GlobalConsoleWidget::formatLine(QtMsgType type, const QString &message)
{
    const QString stamp = QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"));
    const char *level = nullptr;
    switch (type) {
    case QtDebugMsg:
        break;
    case QtInfoMsg:
        level = "info: ";
        break;
    case QtWarningMsg:
        level = "warning: ";
        break;
    case QtCriticalMsg:
        level = "critical: ";
        break;
    case QtFatalMsg:
        level = "fatal: ";
        break;
    }
    QString line = stamp + QLatin1String("  ");
    if (level)
        line += QLatin1String(level);
    return line + message;
}

void GlobalConsoleWidget::flushPending()
{
    if (m_sinceFlush.isValid() && m_sinceFlush.elapsed() < MinFlushInterval) {
        // Too soon after the last batch: collect more. m_flushQueued stays
        // set, so the handler queues no further calls meanwhile.
        if (!m_flushTimer->isActive())
            m_flushTimer->start(int(MinFlushInterval - m_sinceFlush.elapsed()));
        return;
    }

    QVector<Line> lines;
    {
        QMutexLocker locker(ConsoleHub::instance()->mutex());
        lines.swap(m_pending);
        m_flushQueued = false;
    }
    m_sinceFlush.restart();
    if (lines.isEmpty())
        return;
    showLines(lines);
    Q_EMIT linesShown(lines.size());
}

QColor GlobalConsoleWidget::levelColour(QtMsgType type, const QPalette &palette)
{
    const QColor base = palette.color(QPalette::Base);
    switch (type) {
    case QtWarningMsg:
        return zuContrast::readable(QColor(0x8a, 0x52, 0x00), base);
    case QtCriticalMsg:
    case QtFatalMsg:
        return zuContrast::readable(QColor(0xb0, 0x10, 0x20), base);
    case QtDebugMsg:
    case QtInfoMsg:
        break;
    }
    return zuContrast::readable(palette.color(QPalette::Text), base);
}

void GlobalConsoleWidget::showLines(const QVector<Line> &lines)
{
    // Lines drawn alike: plain (debug and info), warnings, the rest.
    const auto tone = [](QtMsgType type) {
        return type == QtDebugMsg || type == QtInfoMsg ? 0 : type == QtWarningMsg ? 1 : 2;
    };
    int first = 0;
    while (first < lines.size()) {
        // Most batches are one run.
        const QtMsgType type = lines.at(first).type;
        int end = first + 1;
        while (end < lines.size() && tone(lines.at(end).type) == tone(type))
            ++end;
        QString text = lines.at(first).text;
        for (int i = first + 1; i < end; ++i)
            text += QLatin1Char('\n') + lines.at(i).text;
        first = end;

        // One insertion per run; the document keeps one block per line and
        // drops the oldest past MaxLines. It follows the end while the view
        // is at the end.
        appendPlainText(text);
        // The new text took the format at the edit's cursor, which may sit
        // on a coloured line: a plain run is set plain again only then.
        if (tone(type) == 0 && !currentCharFormat().hasProperty(QTextFormat::ForegroundBrush))
            continue;
        QTextCharFormat format;
        if (tone(type) != 0)
            format.setForeground(levelColour(type, palette()));
        QTextCursor cursor(document());
        cursor.movePosition(QTextCursor::End);
        cursor.setPosition(std::max(0, cursor.position() - int(text.size())),
                           QTextCursor::KeepAnchor);
        cursor.setCharFormat(format);
    }
    keepFollowing();
}
