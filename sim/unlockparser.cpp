#include "unlockparser.h"

namespace {

const QByteArray requestStart("GET /target");

UnlockParser::Verdict verdict(UnlockParser::Verdict::Kind kind, int consumed,
                              const QString &reason = QString())
{
    UnlockParser::Verdict v;
    v.kind = kind;
    v.consumed = consumed;
    v.reason = reason;
    return v;
}

// Position just past the first empty line at or after 'from', or -1.
int endOfHeader(const QByteArray &buffer, int from)
{
    int lineEnd = buffer.indexOf('\n', from);
    while (lineEnd >= 0) {
        const int next = lineEnd + 1;
        if (next < buffer.size() && buffer.at(next) == '\n')
            return next + 1;
        if (next + 1 < buffer.size() && buffer.at(next) == '\r' && buffer.at(next + 1) == '\n')
            return next + 2;
        lineEnd = buffer.indexOf('\n', next);
    }
    return -1;
}

} // namespace

UnlockParser::UnlockParser(const QString &serial, bool strict)
    : m_serial(serial)
    , m_exact(QStringLiteral("GET /target?sn=%1 VMTP1.0\nProtocol: EV3").arg(serial).toLatin1())
    , m_strict(strict)
{ }

UnlockParser::Verdict UnlockParser::judge(const QByteArray &buffer, bool settled) const
{
    const Verdict v = m_strict ? judgeStrict(buffer) : judgeLenient(buffer);
    // Whatever the request still waits for, it has had its bytes: a client
    // that goes on sending without ending it is not let fill the memory.
    if (v.kind == Verdict::NeedMore && buffer.size() > MaxRequestSize)
        return verdict(Verdict::Reject, buffer.size(), QStringLiteral("request too long"));
    if (settled && v.kind == Verdict::NeedMore)
        return verdict(Verdict::Reject, buffer.size(), QStringLiteral("incomplete request"));
    if (settled && v.kind == Verdict::Settle)
        return verdict(Verdict::Accept, v.consumed);
    return v;
}

UnlockParser::Verdict UnlockParser::judgeStrict(const QByteArray &buffer) const
{
    if (buffer.size() < m_exact.size()) {
        if (m_exact.startsWith(buffer))
            return verdict(Verdict::NeedMore, 0);
    } else if (buffer.startsWith(m_exact)) {
        return verdict(Verdict::Accept, m_exact.size());
    }
    return verdict(Verdict::Reject, buffer.size(),
                   QStringLiteral("not the exact request for serial number %1").arg(m_serial));
}

UnlockParser::Verdict UnlockParser::judgeLenient(const QByteArray &buffer) const
{
    if (buffer.size() < requestStart.size()) {
        if (requestStart.startsWith(buffer))
            return verdict(Verdict::NeedMore, 0);
        return verdict(Verdict::Reject, buffer.size(), QStringLiteral("not an unlock request"));
    }
    if (!buffer.startsWith(requestStart))
        return verdict(Verdict::Reject, buffer.size(), QStringLiteral("not an unlock request"));

    const QByteArray lower = buffer.toLower();
    const int protocol = lower.indexOf("protocol:");
    if (protocol < 0) {
        if (endOfHeader(buffer, 0) >= 0)
            return verdict(Verdict::Reject, buffer.size(), QStringLiteral("no Protocol line"));
        return verdict(Verdict::NeedMore, 0);
    }

    int name = protocol + 9;
    while (name < buffer.size() && (buffer.at(name) == ' ' || buffer.at(name) == '\t'))
        ++name;
    const QByteArray given = lower.mid(name, 3);
    if (!QByteArray("ev3").startsWith(given))
        return verdict(Verdict::Reject, buffer.size(), QStringLiteral("protocol is not EV3"));
    if (given.size() < 3)
        return verdict(Verdict::NeedMore, 0);

    int afterName = name + 3;
    while (afterName < buffer.size()
           && (buffer.at(afterName) == ' ' || buffer.at(afterName) == '\t'))
        ++afterName;
    // Bytes after "EV3" that do not end the line are not part of the request
    // (a client that sends its first command without waiting).
    if (afterName < buffer.size() && buffer.at(afterName) != '\r' && buffer.at(afterName) != '\n')
        return verdict(Verdict::Accept, afterName);

    const int header = endOfHeader(buffer, afterName);
    if (header >= 0)
        return verdict(Verdict::Accept, header);

    // The module's own form: a bare line feed after the first line and nothing
    // after "EV3". It waits for the answer, so answer at once.
    const int firstLineEnd = buffer.indexOf('\n');
    if (afterName == buffer.size() && firstLineEnd > 0 && buffer.at(firstLineEnd - 1) != '\r')
        return verdict(Verdict::Accept, afterName);

    // Other clients end their lines with CR LF and close with an empty line,
    // possibly in a later piece: give them a moment before answering, then
    // take the line ends that have come.
    int end = afterName;
    while (end < buffer.size() && (buffer.at(end) == '\r' || buffer.at(end) == '\n'))
        ++end;
    return verdict(Verdict::Settle, end);
}
