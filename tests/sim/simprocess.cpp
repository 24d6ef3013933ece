/*
 * Runs the simulator as a child process and turns its output, one JSON object per line, into a
 * list of events that tests can wait for. readLines() fills the list, and waitFor() searches it
 * from m_cursor and moves the cursor behind the match. start() has to succeed before control() or
 * state() can get an answer.
 */
#include "simprocess.h"

#include <QJsonDocument>
#include <QTest>

SimProcess::SimProcess(QObject *parent)
    : QObject(parent)
{
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &SimProcess::readLines);
}

SimProcess::~SimProcess()
{
    stop();
}

bool SimProcess::start(const QStringList &arguments, Input input)
{
    switch (input) {
    case Input::Pipe:
        m_process.start(QStringLiteral(EV3_SIM_PATH), arguments);
        break;
    case Input::NullDevice:
        m_process.setStandardInputFile(QProcess::nullDevice());
        m_process.start(QStringLiteral(EV3_SIM_PATH), arguments);
        break;
    // After -c and the script, sh takes the next word as $0 and the rest as $@. exec keeps the
    // process id, so the signals from stop() reach the simulator.
    case Input::Closed:
        // The shell closes descriptor 0 before it becomes the simulator.
        m_process.start(QStringLiteral("/bin/sh"),
                        QStringList{QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$@\" <&-"),
                                    QStringLiteral(EV3_SIM_PATH)}
                            + arguments);
        break;
    }
    if (!m_process.waitForStarted(5000))
        return false;
    return !waitForEvent(QStringLiteral("start")).isEmpty();
}

// Returns false only if terminate() did not end the process within five seconds and kill() was
// needed.
bool SimProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return true;
    m_process.terminate();
    if (m_process.waitForFinished(5000))
        return true;
    m_process.kill();
    m_process.waitForFinished(5000);
    return false;
}

void SimProcess::readLines()
{
    m_pending.append(m_process.readAllStandardOutput());
    int end;
    // An unfinished last line stays in m_pending until its newline arrives with a later read.
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(end);
        m_pending.remove(0, end + 1);
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        if (doc.isObject())
            m_events.append(doc.object());
        else
            qWarning("ev3-sim printed a line that is not a JSON object: %s", line.constData());
    }
}

// Only the listed fields must match; others are ignored. The lambda holds copies, so it may
// outlive the arguments.
SimProcess::Predicate SimProcess::matches(const QString &event, const QJsonObject &fields)
{
    return [event, fields](const QJsonObject &o) {
        if (o.value(QStringLiteral("event")).toString() != event)
            return false;
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
            if (o.value(it.key()) != it.value())
                return false;
        }
        return true;
    };
}

QJsonObject SimProcess::waitFor(const Predicate &predicate, int timeoutMs)
{
    QJsonObject found;
    auto scan = [&] {
        readLines();
        for (int i = m_cursor; i < m_events.size(); ++i) {
            if (predicate(m_events.at(i))) {
                found = m_events.at(i);
                // A match also skips the events before it. A timeout leaves the cursor where it
                // was.
                m_cursor = i + 1;
                return true;
            }
        }
        return false;
    };
    if (!QTest::qWaitFor(scan, timeoutMs))
        return QJsonObject();
    return found;
}

QJsonObject SimProcess::waitForEvent(const QString &event, const QJsonObject &fields, int timeoutMs)
{
    return waitFor(matches(event, fields), timeoutMs);
}

QJsonObject SimProcess::control(const QString &line)
{
    m_process.write(line.toUtf8() + '\n');
    return waitForEvent(QStringLiteral("control"), {{QStringLiteral("line"), line}});
}

QJsonObject SimProcess::state()
{
    control(QStringLiteral("state"));
    // The state event comes just before the control line's answer.
    for (int i = m_cursor - 1; i >= 0; --i) {
        if (m_events.at(i).value(QStringLiteral("event")) == QStringLiteral("state"))
            return m_events.at(i);
    }
    return QJsonObject();
}
