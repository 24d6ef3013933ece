#pragma once

#include <QByteArray>
#include <QString>

// Judges the bytes a client has sent since the connection opened as the
// unlock request. Lenient: "GET /target" at the start and a "Protocol: EV3"
// line, any serial, any line ends, arriving in any number of pieces. Strict:
// only the exact request with the serial that the beacon carries.
class UnlockParser
{
public:
    struct Verdict
    {
        enum Kind {
            NeedMore, // not decided yet: wait for more bytes
            Settle, // complete, but line ends may still follow: wait a moment
            Accept,
            Reject
        };
        Kind kind = NeedMore;
        int consumed = 0; // bytes of the buffer that belong to the request
        QString reason; // why a request was rejected
    };

    UnlockParser(const QString &serial, bool strict);

    // settled: no more bytes are to be waited for (a short quiet time passed,
    // or the request took too long); undecided requests are then settled.
    Verdict judge(const QByteArray &buffer, bool settled) const;

    QByteArray exactRequest() const { return m_exact; }
    bool isStrict() const { return m_strict; }

    static constexpr int MaxRequestSize = 1024;

private:
    Verdict judgeStrict(const QByteArray &buffer) const;
    Verdict judgeLenient(const QByteArray &buffer) const;

    QString m_serial;
    QByteArray m_exact;
    bool m_strict;
};
