#pragma once

#include <QByteArray>

// Cuts the brick's reply stream into frames by their length field (bytes 0-1,
// little-endian: the number of bytes that follow). Bytes come in as TCP hands
// them over, in pieces of any size; frames go out whole, in arrival order.
//
// A header that cannot start a reply means the stream is lost: a length too
// short for a counter and a reply type, longer than any reply asked for
// (maxLength()), or a type other than a reply (0x02) or a failed reply (0x04).
// Nothing after it can be trusted to be cut right, so the reader hands out no
// further frame until clear(). Such a header is judged as soon as its bytes
// are in, without waiting for the rest of a frame that will never be one.
class Ev3ReplyReader
{
public:
    struct Reply
    {
        quint16 id = 0;
        quint8 type = 0;
        // The first four global bytes as a float; 0 when the reply carries
        // fewer (hasValue false).
        float value = 0.0f;
        bool hasValue = false;
        // The reply's global bytes, inside the reader's buffer: valid until the
        // reader is next changed.
        const char *globals = nullptr;
        int globalSize = 0;
    };

    static constexpr int HeaderSize = 2; // the length field itself
    static constexpr int MinLength = 3; // counter (2) + type (1)
    static constexpr int ValueSize = 4; // the float of a sensor's reply
    static constexpr int AnyLength = 0xFFFF;
    static constexpr quint8 ReplyOk = 0x02;
    static constexpr quint8 ReplyError = 0x04;

    // The longest length field a reply may carry (MinLength to AnyLength).
    void setMaxLength(int length);
    int maxLength() const { return m_maxLength; }

    void append(const QByteArray &bytes);
    // Room for size more bytes at the end of the buffer, to be filled by the
    // caller (a socket read); endAppend() says how many it filled. The buffer
    // keeps its capacity, so a steady stream of reads allocates nothing.
    char *beginAppend(int size);
    void endAppend(int filled);
    // The next complete frame, length field included, or a null array when the
    // buffer holds none or the stream is lost; an incomplete tail stays for the
    // next append().
    QByteArray nextFrame();
    // As nextFrame(), decoded in place: false when the buffer holds no
    // complete frame or the stream is lost.
    bool next(Reply *reply);
    // Forgets every byte and a lost stream: a new stream starts.
    void clear();
    // Bytes received but not yet handed out as a frame.
    int pendingSize() const { return m_buffer.size() - m_pos; }
    QByteArray takePending();

    // True once a header that cannot start a reply has come in; what it held.
    bool isLost() const { return m_lost; }
    int lostLength() const { return m_lostLength; }
    int lostType() const { return m_lostType; } // -1 when the length was wrong

    // Counter, type, value and global bytes of a frame from nextFrame().
    static Reply decode(const QByteArray &frame);
    static Reply decode(const char *frame, int size);

private:
    // Start of the next complete frame, or -1.
    int takeFrame();
    void compact();

    QByteArray m_buffer;
    int m_pos = 0; // start of the first byte not yet handed out
    int m_reserved = 0; // bytes given out by beginAppend() and not yet ended
    int m_maxLength = AnyLength;
    bool m_lost = false;
    int m_lostLength = 0;
    int m_lostType = -1;
};
