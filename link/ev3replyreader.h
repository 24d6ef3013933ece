#pragma once

#include <QByteArray>

// Cuts the brick's reply stream into frames by their length field (bytes 0-1,
// little-endian: the number of bytes that follow). Bytes come in as TCP hands
// them over, in pieces of any size; frames go out whole, in arrival order. A
// frame too short to hold a message counter, a reply type and a 4-byte value is
// consumed and skipped.
class Ev3ReplyReader
{
public:
    struct Reply
    {
        quint16 id = 0;
        quint8 type = 0;
        float value = 0.0f;
    };

    static constexpr int HeaderSize = 2; // the length field itself
    static constexpr int MinLength = 7; // counter (2) + type (1) + value (4)
    static constexpr quint8 ReplyOk = 0x02;
    static constexpr quint8 ReplyError = 0x04;

    void append(const QByteArray &bytes);
    // The next complete frame, length field included, or a null array when the
    // buffer holds none; the incomplete tail stays for the next append().
    QByteArray nextFrame();
    void clear();
    // Bytes received but not yet handed out as a frame.
    int pendingSize() const { return m_buffer.size() - m_pos; }
    QByteArray takePending();

    // Counter, type and value of a frame from nextFrame().
    static Reply decode(const QByteArray &frame);

private:
    void compact();

    QByteArray m_buffer;
    int m_pos = 0; // start of the first byte not yet handed out
};
