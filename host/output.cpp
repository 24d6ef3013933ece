/*
 * Writes each item as one JSON object or as its readable text, then flushes it. The fields matter
 * only in JSON mode and the text only in readable mode, so callers pass both and need not know the
 * mode.
 */
#include "output.h"

#include <QJsonDocument>

#include <ctime>

Output::Output(bool json, FILE *out)
    : m_json(json)
    , m_out(out)
{
    m_clock.start();
}

void Output::print(const QString &type, QJsonObject fields, const QString &text)
{
    QByteArray line;
    if (m_json) {
        if (m_mono) {
            // Taken first: the moment the item happened, not the moment its
            // line was ready.
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            // Whole microseconds: 12 s and 345678901 ns give 12345678.
            fields.insert(QStringLiteral("mono_us"),
                          double(qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000));
        }
        fields.insert(QStringLiteral("type"), type);
        fields.insert(QStringLiteral("t"), double(m_clock.elapsed()));
        line = QJsonDocument(fields).toJson(QJsonDocument::Compact);
    } else {
        if (text.isEmpty())
            return;
        line = text.toUtf8();
    }
    line.append('\n');
    std::fwrite(line.constData(), 1, size_t(line.size()), m_out);
    std::fflush(m_out);
}
