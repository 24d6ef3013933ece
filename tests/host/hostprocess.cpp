/*
 * Runs the program through a JsonLineProcess and keeps its output as plain text beside the parsed
 * JSON lines. start() comes first, as it launches the program and finds its port; send() then
 * writes command lines, and waitFor(), result() and waitForText() wait for the answers, each up to
 * its own timeout.
 */
#include "hostprocess.h"

#include <QRegularExpression>

HostProcess::HostProcess(QObject *parent)
    : QObject(parent)
{
    m_program.setKeepLines(true);
    connect(&m_program, &JsonLineProcess::lineRead, this, [this](const QByteArray &line) {
        // The newline keeps the end of one line from running into the start of the next when the
        // text is searched.
        m_text += QString::fromUtf8(line) + QLatin1Char('\n');
    });
}

HostProcess::~HostProcess() = default; // the program is killed if it still runs

bool HostProcess::start(const QStringList &arguments)
{
    if (!m_program.start(QStringLiteral(EV3_HOST_PATH), arguments))
        return false;
    // With --json the line says so; as text, "listening on ADDR port N".
    const QRegularExpression listening(QStringLiteral("listening on \\S+ port (\\d+)"));
    // Looks at everything received so far, so a line that came before the wait began still counts.
    const auto listeningLine = [&] {
        for (const QJsonObject &line : lines()) {
            if (line.value(QLatin1String("type")) == QLatin1String("listening")) {
                m_port = quint16(line.value(QLatin1String("port")).toInt());
                return true;
            }
        }
        const QRegularExpressionMatch match = listening.match(m_text);
        if (match.hasMatch())
            m_port = quint16(match.captured(1).toUInt());
        return match.hasMatch();
    };
    // The port decides and not the result of the wait: without a listening line within five
    // seconds it stays 0.
    m_program.waitUntil(listeningLine, 5000);
    return m_port != 0;
}

void HostProcess::send(const QString &line)
{
    m_program.writeLine(line);
}

QJsonObject HostProcess::waitFor(const Predicate &predicate, int timeoutMs)
{
    return m_program.waitFor(predicate, timeoutMs);
}

QJsonObject HostProcess::waitFor(const QString &type, const QJsonObject &fields, int timeoutMs)
{
    return m_program.waitFor(JsonLineProcess::matches(QStringLiteral("type"), type, fields),
                             timeoutMs);
}

QJsonObject HostProcess::result(const QString &command, int timeoutMs)
{
    return waitFor(QStringLiteral("result"), {{QStringLiteral("command"), command}}, timeoutMs);
}

bool HostProcess::waitForText(const QString &text, int timeoutMs)
{
    return m_program.waitUntil([&] { return m_text.contains(text); }, timeoutMs);
}
