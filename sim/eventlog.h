#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>

#include <cstdio>

// Writes one compact JSON object per line on stdout and flushes each line, so
// that a test or a user piping the output sees every event as it happens.
class EventLog
{
public:
    explicit EventLog(FILE *out = stdout);

    void write(const QString &event, QJsonObject fields = QJsonObject());

    static QString hex(const QByteArray &bytes);

private:
    FILE *m_out;
    QElapsedTimer m_clock;
};
