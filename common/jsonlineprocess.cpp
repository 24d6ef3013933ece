/*
 * Runs a child program and turns its standard output into lines and JSON objects. Output gathers
 * in m_pending; readOutput() cuts it at newlines, and takeLine() parses, keeps and announces each
 * line. The notifier, the finish handler and the waiting calls share that path. waitFor() rests on
 * waitUntil(), which nests an event loop and asks its condition again after each line, so it finds
 * only lines that m_keepLines let in.
 */
#include "jsonlineprocess.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QTimer>

#include <utility>

JsonLineProcess::JsonLineProcess(QObject *parent)
    : QObject(parent)
{
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &JsonLineProcess::readOutput);
    connect(&m_process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            [this](int exitCode, QProcess::ExitStatus status) {
                // Whole lines still unread go first, then the unfinished tail, and finished()
                // comes last.
                readOutput();
                // A last line without its newline is a line all the same.
                if (!m_pending.isEmpty())
                    takeLine(std::exchange(m_pending, QByteArray()));
                Q_EMIT finished(exitCode, status);
            });
}

JsonLineProcess::~JsonLineProcess()
{
    // No signals from here on: the objects listening may be half destroyed.
    m_process.disconnect(this);
    if (isRunning()) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void JsonLineProcess::setEnvironment(const QProcessEnvironment &environment)
{
    m_process.setProcessEnvironment(environment);
}

bool JsonLineProcess::start(const QString &program, const QStringList &arguments, int timeoutMs)
{
    // A partial line from an earlier run must not be glued to this one's first. Kept lines and the
    // cursor stay.
    m_pending.clear();
    m_process.start(program, arguments);
    return m_process.waitForStarted(timeoutMs);
}

void JsonLineProcess::writeLine(const QByteArray &line)
{
    m_process.write(line + '\n');
}

bool JsonLineProcess::stop(int timeoutMs)
{
    if (!isRunning())
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    if (m_quitLine.isEmpty())
        m_process.terminate();
    else
        writeLine(m_quitLine);
    // A child that dies of SIGTERM instead of handling it counts as CrashExit, so the result is
    // false.
    if (m_process.waitForFinished(timeoutMs))
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    m_process.kill();
    m_process.waitForFinished(timeoutMs);
    return false;
}

int JsonLineProcess::waitForExit(int timeoutMs)
{
    if (isRunning() && !m_process.waitForFinished(timeoutMs))
        return -1;
    readOutput();
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

void JsonLineProcess::readOutput()
{
    m_pending += m_process.readAllStandardOutput();
    int end;
    while ((end = m_pending.indexOf('\n')) >= 0) {
        // Out of the buffer before anyone hears of it: a listener may stop
        // the program, which reads what is left, from inside the signal.
        const QByteArray line = m_pending.left(end);
        m_pending.remove(0, end + 1);
        takeLine(line);
    }
}

void JsonLineProcess::takeLine(const QByteArray &line)
{
    // An empty object stands for "not JSON" below, so a line "{}" is announced by lineRead()
    // alone, as is one with blanks before the brace.
    QJsonObject object;
    if (line.startsWith('{')) {
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (document.isObject())
            object = document.object();
    }
    // Kept before anyone hears of it: a wait woken by the signal finds it.
    if (m_keepLines && !object.isEmpty())
        m_lines.append(object);
    Q_EMIT lineRead(line);
    if (!object.isEmpty())
        Q_EMIT jsonLineRead(object);
}

bool JsonLineProcess::waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    // What the program printed before the event loop last ran counts too.
    readOutput();
    if (done())
        return true;
    if (!isRunning())
        return false;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &JsonLineProcess::finished, &loop, &QEventLoop::quit);
    bool met = false;
    // With the loop as context, the connection ends with it, before the captured locals are gone.
    // Once met, done() is not asked again: waitFor()'s condition moves the cursor, and a second
    // call could use up another line.
    connect(this, &JsonLineProcess::lineRead, &loop, [&] {
        if (!met && done()) {
            met = true;
            loop.quit();
        }
    });
    deadline.start(timeoutMs);
    loop.exec();
    return met || done();
}

QJsonObject JsonLineProcess::waitFor(const Predicate &predicate, int timeoutMs)
{
    QJsonObject found;
    waitUntil(
        [&] {
            // With the cursor at 2 and a match at 4, the cursor becomes 5, and later waits pass
            // over 2 and 3 unless rewound. Without a match it stays.
            for (int i = m_cursor; i < m_lines.size(); ++i) {
                if (predicate(m_lines.at(i))) {
                    m_cursor = i + 1;
                    found = m_lines.at(i);
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

JsonLineProcess::Predicate JsonLineProcess::matches(const QString &key, const QString &value,
                                                    const QJsonObject &fields)
{
    return [key, value, fields](const QJsonObject &object) {
        // A missing or non-string value reads as an empty string, so "42" does not match the
        // number 42.
        if (object.value(key).toString() != value)
            return false;
        // Types count here too; keys the line has beyond these are ignored.
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
            if (object.value(it.key()) != it.value())
                return false;
        }
        return true;
    };
}
