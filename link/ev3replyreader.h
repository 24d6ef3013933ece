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
    // Room for size more bytes at the end of the buffer, to be filled by the
    // caller (a socket read); endAppend() says how many it filled. The buffer
    // keeps its capacity, so a steady stream of reads allocates nothing.
    char *beginAppend(int size);
    void endAppend(int filled);
    // The next complete frame, length field included, or a null array when the
    // buffer holds none; the incomplete tail stays for the next append().
    QByteArray nextFrame();
    // As nextFrame(), decoded in place: false when the buffer holds no
    // complete frame.
    bool next(Reply *reply);
    void clear();
    // Bytes received but not yet handed out as a frame.
    int pendingSize() const { return m_buffer.size() - m_pos; }
    QByteArray takePending();

    // Counter, type and value of a frame from nextFrame().
    static Reply decode(const QByteArray &frame);
    // The same from the first HeaderSize + MinLength bytes at data.
    static Reply decode(const char *data);

private:
    // Start of the next complete frame long enough to decode, or -1; skips
    // the short ones on the way.
    int takeFrame();
    void compact();

    QByteArray m_buffer;
    int m_pos = 0; // start of the first byte not yet handed out
    int m_reserved = 0; // bytes given out by beginAppend() and not yet ended
};
