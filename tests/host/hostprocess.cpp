/*
 * Runs the host program as a child process and turns its standard output into something a test can
 * wait on. readOutput() takes the bytes from the pipe and fills both the plain text and the list
 * of JSON lines; it runs on the ready-read signal and again inside the waits. The waitFor()
 * overloads and result() search that list from one shared cursor, so the order of waits in a test
 * matters. start() has to come first.
 */
#include "hostprocess.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

HostProcess::HostProcess(QObject *parent)
    : QObject(parent)
{
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &HostProcess::readOutput);
}

HostProcess::~HostProcess()
{
    // Waiting after the kill lets the child end before m_process is destroyed.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool HostProcess::start(const QStringList &arguments)
{
    m_process.start(QStringLiteral(EV3_HOST_PATH), arguments);
    if (!m_process.waitForStarted(5000))
        return false;
    const QRegularExpression listening(QStringLiteral("listening on \\S+ port (\\d+)"));
    // If the program exits early the wait ends at once, and on a first start the port is then
    // still 0, which makes the result false. The search leaves m_cursor alone, so a later
    // waitFor() can still find the "listening" line.
    return QTest::qWaitFor(
               [&] {
                   readOutput();
                   for (const QJsonObject &line : qAsConst(m_lines)) {
                       if (line.value(QLatin1String("type")) == QLatin1String("listening")) {
                           m_port = quint16(line.value(QLatin1String("port")).toInt());
                           return true;
                       }
                   }
                   const QRegularExpressionMatch match = listening.match(m_text);
                   if (match.hasMatch())
                       m_port = quint16(match.captured(1).toUInt());
                   return match.hasMatch() || m_process.state() == QProcess::NotRunning;
               },
               5000)
        && m_port != 0;
}

void HostProcess::send(const QString &line)
{
    m_process.write(line.toUtf8() + '\n');
}

int HostProcess::waitForExit(int timeoutMs)
{
    if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(timeoutMs))
        return -1;
    readOutput();
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

void HostProcess::readOutput()
{
    const QByteArray bytes = m_process.readAllStandardOutput();
    m_text += QString::fromUtf8(bytes);
    m_pending += bytes;
    int end;
    // An unfinished line stays in m_pending until the rest of it arrives.
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(end);
        m_pending.remove(0, end + 1);
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (doc.isObject())
            m_lines.append(doc.object());
    }
}

QJsonObject HostProcess::waitFor(const Predicate &predicate, int timeoutMs)
{
    QJsonObject found;
    auto scan = [&] {
        readOutput();
        for (int i = m_cursor; i < m_lines.size(); ++i) {
            if (predicate(m_lines.at(i))) {
                found = m_lines.at(i);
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

QJsonObject HostProcess::waitFor(const QString &type, const QJsonObject &fields, int timeoutMs)
{
    return waitFor(
        [&](const QJsonObject &o) {
            if (o.value(QLatin1String("type")).toString() != type)
                return false;
            for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
                // A field the line lacks reads as Undefined, which differs from any real value.
                if (o.value(it.key()) != it.value())
                    return false;
            }
            return true;
        },
        timeoutMs);
}

QJsonObject HostProcess::result(const QString &command, int timeoutMs)
{
    return waitFor(QStringLiteral("result"), {{QStringLiteral("command"), command}}, timeoutMs);
}

bool HostProcess::waitForText(const QString &text, int timeoutMs)
{
    return QTest::qWaitFor(
        [&] {
            readOutput();
            return m_text.contains(text);
        },
        timeoutMs);
}
