#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <cstdio>

// Writes one compact JSON object per line on stdout. Lines are collected and
// written together once per pass of the event loop (just before it waits), so
// that a test or a user piping the output sees every event as soon as the
// simulator has nothing else to do, without a write per line.
//
// How much is written is chosen at start: everything, a summary without the
// per-frame events (frame, command, reply, held, write), or nothing.
class EventLog : public QObject
{
    Q_OBJECT
public:
    enum class Level { None, Summary, All };

    explicit EventLog(Level level = Level::All, FILE *out = stdout, QObject *parent = nullptr);
    ~EventLog() override;

    // Adds "mono_us", microseconds on CLOCK_MONOTONIC when the line was begun,
    // to every line: the clock every process on the machine shares.
    void setMonotonicStamps(bool on) { m_mono = on; }

    // Whether per-frame events are written; callers test it before they build
    // the fields of one.
    bool tracesFrames() const { return m_level == Level::All; }

    // An event of the connection's life, the brick's state or a fault.
    void write(const QString &event, const QJsonObject &fields = QJsonObject());
    // A per-frame event.
    void writeFrameEvent(const QString &event, const QJsonObject &fields);

    // Builds one per-frame event line straight into the output, without a
    // JSON object in between; inactive (and cheap) when such events are off.
    class Line
    {
    public:
        Line(EventLog *log, QLatin1String event);
        ~Line();
        Line(const Line &) = delete;
        Line &operator=(const Line &) = delete;

        Line &add(QLatin1String key, int value);
        Line &add(QLatin1String key, const QString &value);
        Line &addHex(QLatin1String key, const QByteArray &bytes);
        // Every field of an object, as write() would give them.
        Line &add(const QJsonObject &fields);

    private:
        void key(QLatin1String key);
        EventLog *m_log; // null when inactive
    };

    // Writes what is collected.
    void flush();

    static QString hex(const QByteArray &bytes);

private:
    void begin(QLatin1String event);
    void end();

    Level m_level;
    bool m_mono = false;
    FILE *m_out;
    QElapsedTimer m_clock;
    QByteArray m_pending;
};
