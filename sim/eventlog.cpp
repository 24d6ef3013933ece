#include "eventlog.h"

#include <QJsonDocument>

EventLog::EventLog(FILE *out)
    : m_out(out)
{
    m_clock.start();
}

void EventLog::write(const QString &event, QJsonObject fields)
{
    fields.insert(QStringLiteral("event"), event);
    fields.insert(QStringLiteral("t"), double(m_clock.elapsed()));
    const QByteArray line = QJsonDocument(fields).toJson(QJsonDocument::Compact);
    std::fwrite(line.constData(), 1, size_t(line.size()), m_out);
    std::fputc('\n', m_out);
    std::fflush(m_out);
}

QString EventLog::hex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}
