#include "globalconsolewidget.h"

#include <QFontDatabase>
#include <QMutex>
#include <QMutexLocker>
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
    QStringList attach(GlobalConsoleWidget *console)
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
            previous = hub->deliver(GlobalConsoleWidget::formatLine(type, message));
            delivering = false;
        }
        if (previous)
            previous(type, context, message);
    }

    // Returns the handler to chain to.
    QtMessageHandler deliver(const QString &line)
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
    QStringList m_history;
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

    m_flushTimer->setSingleShot(true);
    connect(m_flushTimer, &QTimer::timeout, this, &GlobalConsoleWidget::flushPending);

    installMessageHandler();
    const QStringList history = ConsoleHub::instance()->attach(this);
    if (!history.isEmpty())
        appendPlainText(history.join(QLatin1Char('\n')));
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

    QStringList lines;
    {
        QMutexLocker locker(ConsoleHub::instance()->mutex());
        lines.swap(m_pending);
        m_flushQueued = false;
    }
    m_sinceFlush.restart();
    if (lines.isEmpty())
        return;
    // One insertion per batch; the document keeps one block per line and
    // drops the oldest past MaxLines. It follows the end while the view is
    // at the end.
    appendPlainText(lines.join(QLatin1Char('\n')));
    Q_EMIT linesShown(lines.size());
}
