/*
 * Builds JSON lines by hand in one shared byte buffer and writes them out in batches. begin()
 * opens an object with the event name and time stamps, fields are appended behind it, and end()
 * closes the line. write() takes a ready QJsonObject along that path, while a Line spans it from
 * its constructor to its destructor. The buffer goes out when the event loop is about to block,
 * when it outgrows the threshold, and on destruction. As the buffer is shared, one line must end
 * before another begins.
 */
#include "eventlog.h"

#include <QAbstractEventDispatcher>
#include <QJsonArray>
#include <QLocale>

#include <cmath>
#include <ctime>

namespace {

// Above this much the lines go out at once, whatever the event loop does.
constexpr int FlushThreshold = 64 * 1024;

// Appends the text as a quoted JSON string. The bytes of multi-byte UTF-8 characters pass
// unchanged.
void appendString(QByteArray *out, const QString &text)
{
    out->append('"');
    const QByteArray utf8 = text.toUtf8();
    for (const char c : utf8) {
        switch (c) {
        case '"':
            out->append("\\\"");
            break;
        case '\\':
            out->append("\\\\");
            break;
        case '\n':
            out->append("\\n");
            break;
        case '\r':
            out->append("\\r");
            break;
        case '\t':
            out->append("\\t");
            break;
        case '\b':
            out->append("\\b");
            break;
        case '\f':
            out->append("\\f");
            break;
        default:
            if (uchar(c) < 0x20) {
                static const char digits[] = "0123456789abcdef";
                out->append("\\u00");
                out->append(digits[uchar(c) >> 4]);
                out->append(digits[uchar(c) & 0xF]);
            } else {
                out->append(c);
            }
        }
    }
    out->append('"');
}

void appendNumber(QByteArray *out, double value)
{
    if (!std::isfinite(value)) {
        out->append("null"); // as QJsonDocument writes them
        return;
    }
    out->append(QByteArray::number(value, 'g', QLocale::FloatingPointShortest));
}

void appendValue(QByteArray *out, const QJsonValue &value);

// first is false when fields already stand before these: {"a":1} then gives ,"a":1 and an empty
// object adds nothing.
void appendFields(QByteArray *out, const QJsonObject &object, bool first)
{
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!first)
            out->append(',');
        first = false;
        appendString(out, it.key());
        out->append(':');
        appendValue(out, it.value());
    }
}

void appendValue(QByteArray *out, const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out->append("null");
        break;
    case QJsonValue::Bool:
        out->append(value.toBool() ? "true" : "false");
        break;
    case QJsonValue::Double:
        appendNumber(out, value.toDouble());
        break;
    case QJsonValue::String:
        appendString(out, value.toString());
        break;
    case QJsonValue::Array: {
        out->append('[');
        bool first = true;
        for (const QJsonValue &item : value.toArray()) {
            if (!first)
                out->append(',');
            first = false;
            appendValue(out, item);
        }
        out->append(']');
        break;
    }
    case QJsonValue::Object:
        out->append('{');
        appendFields(out, value.toObject(), true);
        out->append('}');
        break;
    }
}

} // namespace

// The dispatcher exists once the application object does, so the log has to be created after it;
// otherwise nothing is flushed when the loop goes idle.
EventLog::EventLog(Level level, FILE *out, QObject *parent)
    : QObject(parent)
    , m_level(level)
    , m_out(out)
{
    m_clock.start();
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &EventLog::flush);
}

EventLog::~EventLog()
{
    flush();
}

// The name is not escaped, so it must hold no quote, backslash or control character.
void EventLog::begin(QLatin1String event)
{
    m_pending.append("{\"event\":\"");
    m_pending.append(event.data(), event.size());
    m_pending.append("\",\"t\":");
    m_pending.append(QByteArray::number(m_clock.elapsed()));
    if (m_mono) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        m_pending.append(",\"mono_us\":");
        // 5 s and 250000999 ns give 5250000; the cast keeps the product in 64 bits.
        m_pending.append(QByteArray::number(qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000));
    }
}

// The size is tested only after the line is closed, so this flush writes whole lines.
void EventLog::end()
{
    m_pending.append("}\n");
    if (m_pending.size() > FlushThreshold)
        flush();
}

void EventLog::write(const QString &event, const QJsonObject &fields)
{
    if (m_level == Level::None)
        return;
    // QLatin1String only points at its bytes, so they need a variable that outlives begin().
    const QByteArray name = event.toLatin1();
    begin(QLatin1String(name));
    appendFields(&m_pending, fields, false);
    end();
}

void EventLog::writeFrameEvent(const QString &event, const QJsonObject &fields)
{
    if (tracesFrames())
        write(event, fields);
}

void EventLog::flush()
{
    if (m_pending.isEmpty())
        return;
    std::fwrite(m_pending.constData(), 1, size_t(m_pending.size()), m_out);
    // The C library buffers stdout into a pipe, so fwrite() alone could leave lines unseen.
    std::fflush(m_out);
    m_pending.resize(0); // keeps its capacity for the next pass
}

QString EventLog::hex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

EventLog::Line::Line(EventLog *log, QLatin1String event)
    : m_log(log && log->tracesFrames() ? log : nullptr)
{
    if (m_log)
        m_log->begin(event);
}

// A temporary Line ends with its full expression; a named one keeps its line open until it leaves
// scope.
EventLog::Line::~Line()
{
    if (m_log)
        m_log->end();
}

// Callers have checked m_log. The comma always fits, since begin() has written fields before.
void EventLog::Line::key(QLatin1String key)
{
    m_log->m_pending.append(",\"");
    m_log->m_pending.append(key.data(), key.size());
    m_log->m_pending.append("\":");
}

EventLog::Line &EventLog::Line::add(QLatin1String name, int value)
{
    if (m_log) {
        key(name);
        m_log->m_pending.append(QByteArray::number(value));
    }
    return *this;
}

EventLog::Line &EventLog::Line::add(QLatin1String name, const QString &value)
{
    if (m_log) {
        key(name);
        appendString(&m_log->m_pending, value);
    }
    return *this;
}

EventLog::Line &EventLog::Line::addHex(QLatin1String name, const QByteArray &bytes)
{
    if (m_log) {
        key(name);
        // Lower-case bytes separated by blanks: nothing to escape.
        static const char digits[] = "0123456789abcdef";
        QByteArray &out = m_log->m_pending;
        out.append('"');
        // The bytes 0x0A 0xFF give "0a ff"; no bytes give an empty string.
        for (int i = 0; i < bytes.size(); ++i) {
            if (i > 0)
                out.append(' ');
            out.append(digits[uchar(bytes.at(i)) >> 4]);
            out.append(digits[uchar(bytes.at(i)) & 0xF]);
        }
        out.append('"');
    }
    return *this;
}

EventLog::Line &EventLog::Line::add(const QJsonObject &fields)
{
    if (m_log)
        appendFields(&m_log->m_pending, fields, false);
    return *this;
}
