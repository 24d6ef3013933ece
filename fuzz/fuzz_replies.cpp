// Drives the brick's reply cutter the way the link does (reads straight into
// its buffer with beginAppend()/endAppend(), replies taken with next()), with
// the stream cut where the input says, and compares every reply with an
// independent reading of the same bytes: frames whole and in arrival order,
// counter, type and global bytes as sent, a bad header judged as soon as its
// bytes are in, nothing handed out after it, nothing of the room a read left
// unfilled ever taken for stream.
//
// Input: one byte that sets the longest reply asked for, then records of
// [control][n][n bytes of stream]. Control bits:
//   0x01 hold: do not take replies after this piece
//   0x02 a new stream starts (clear()) before this piece
//   0x0C room the read asks for beyond the piece: 0, 3, 256 or 4096 bytes
//   0x10 the longest reply asked for grows by 32 bytes before this piece
//   0x20 the piece comes with append(), as the bytes after the unlock answer do
//   0x40 replies are taken with nextFrame() instead of next()
//   0x80 what is pending is taken back (takePending()) after this piece
#include "ev3replyreader.h"

#include <QByteArray>
#include <QtEndian>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

quint16 le16(const char *bytes)
{
    return quint16(quint8(bytes[0]) | quint8(bytes[1]) << 8);
}

// The stream as the brick's protocol defines it, read without the reader.
class ReferenceStream
{
public:
    explicit ReferenceStream(int maxLength)
        : m_maxLength(maxLength)
    { }

    void setMaxLength(int length) { m_maxLength = qBound(3, length, 0xFFFF); }
    int maxLength() const { return m_maxLength; }

    void append(const char *data, size_t size) { m_bytes.append(data, size); }
    void clear()
    {
        m_bytes.clear();
        m_pos = 0;
        m_lost = false;
        m_lostLength = 0;
        m_lostType = -1;
    }
    std::string pending() const { return m_bytes.substr(m_pos); }

    // The next whole frame (length field included), or false when there is
    // none yet or the stream is lost.
    bool next(std::string *frame)
    {
        if (m_lost || m_bytes.size() - m_pos < 2)
            return false;
        const char *at = m_bytes.data() + m_pos;
        const size_t available = m_bytes.size() - m_pos;
        const int length = le16(at);
        // Counter (2) and type (1) at least; never longer than asked for.
        if (length < 3 || length > m_maxLength) {
            lose(length, -1);
            return false;
        }
        if (available >= 5 && quint8(at[4]) != 0x02 && quint8(at[4]) != 0x04) {
            lose(length, quint8(at[4]));
            return false;
        }
        if (available < size_t(2 + length))
            return false;
        frame->assign(at, size_t(2 + length));
        m_pos += size_t(2 + length);
        if (m_pos > 8192) {
            m_bytes.erase(0, m_pos);
            m_pos = 0;
        }
        return true;
    }

    bool isLost() const { return m_lost; }
    int lostLength() const { return m_lostLength; }
    int lostType() const { return m_lostType; }

private:
    void lose(int length, int type)
    {
        m_lost = true;
        m_lostLength = length;
        m_lostType = type;
    }

    std::string m_bytes;
    size_t m_pos = 0;
    int m_maxLength;
    bool m_lost = false;
    int m_lostLength = 0;
    int m_lostType = -1;
};

void checkReply(const Ev3ReplyReader::Reply &reply, const std::string &frame)
{
    check(reply.id == le16(frame.data() + 2));
    check(reply.type == quint8(frame[4]));
    const int globals = int(frame.size()) - 5;
    check(reply.globalSize == globals);
    check(reply.globals != nullptr);
    check(std::memcmp(reply.globals, frame.data() + 5, size_t(globals)) == 0);
    check(reply.hasValue == (globals >= 4));
    quint32 bits = 0;
    std::memcpy(&bits, &reply.value, sizeof bits);
    if (reply.hasValue)
        check(bits == qFromLittleEndian<quint32>(frame.data() + 5));
    else
        check(bits == 0);
}

void checkAgrees(const Ev3ReplyReader &reader, const ReferenceStream &reference)
{
    check(reader.isLost() == reference.isLost());
    if (reader.isLost()) {
        check(reader.lostLength() == reference.lostLength());
        check(reader.lostType() == reference.lostType());
    }
    check(reader.maxLength() == reference.maxLength());
    check(size_t(reader.pendingSize()) == reference.pending().size());
}

// Takes every reply there is from both and compares them one by one.
void drain(Ev3ReplyReader &reader, ReferenceStream &reference, bool frames)
{
    std::string expected;
    for (;;) {
        const bool more = reference.next(&expected);
        if (frames) {
            const QByteArray frame = reader.nextFrame();
            check(frame.isNull() != more);
            if (!more)
                break;
            check(frame.size() == int(expected.size()));
            check(std::memcmp(frame.constData(), expected.data(), expected.size()) == 0);
            checkReply(Ev3ReplyReader::decode(frame), expected);
        } else {
            Ev3ReplyReader::Reply reply;
            check(reader.next(&reply) == more);
            if (!more)
                break;
            checkReply(reply, expected);
        }
    }
    // Once lost, nothing more comes out, whichever way it is asked.
    if (reader.isLost()) {
        Ev3ReplyReader::Reply reply;
        check(!reader.next(&reply));
        check(reader.nextFrame().isNull());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    Ev3ReplyReader reader;
    reader.setMaxLength(Ev3ReplyReader::MinLength + 4 * data[0]);
    ReferenceStream reference(Ev3ReplyReader::MinLength + 4 * data[0]);
    static const int extraRoom[] = {0, 3, 256, 4096};

    size_t at = 1;
    while (at + 2 <= size) {
        const quint8 control = data[at];
        const size_t piece = std::min<size_t>(data[at + 1], size - at - 2);
        at += 2;
        const char *bytes = reinterpret_cast<const char *>(data + at);
        at += piece;

        if (control & 0x02) {
            reader.clear();
            reference.clear();
        }
        if (control & 0x10) {
            reader.setMaxLength(reader.maxLength() + 32);
            reference.setMaxLength(reference.maxLength() + 32);
        }
        if (control & 0x20) {
            reader.append(QByteArray(bytes, int(piece)));
        } else {
            // A read asks for more room than it fills; what it leaves unfilled
            // holds garbage that must never count as stream.
            const int room = int(piece) + extraRoom[(control >> 2) & 0x03];
            char *tail = reader.beginAppend(room);
            std::memset(tail, 0x5A, size_t(room));
            std::memcpy(tail, bytes, piece);
            reader.endAppend(int(piece));
        }
        reference.append(bytes, piece);

        if (!(control & 0x01))
            drain(reader, reference, control & 0x40);
        checkAgrees(reader, reference);

        if (control & 0x80) {
            const QByteArray pending = reader.takePending();
            const std::string expected = reference.pending();
            check(pending.size() == int(expected.size()));
            check(std::memcmp(pending.constData(), expected.data(), expected.size()) == 0);
            check(reader.pendingSize() == 0 && !reader.isLost());
            reference.clear();
        }
    }
    drain(reader, reference, false);
    checkAgrees(reader, reference);
    return 0;
}
