#include "ev3replyreader.h"

#include <QtEndian>

#include <cstring>

void Ev3ReplyReader::setMaxLength(int length)
{
    m_maxLength = qBound(MinLength, length, int(AnyLength));
}

void Ev3ReplyReader::append(const QByteArray &bytes)
{
    compact();
    m_buffer.append(bytes);
}

char *Ev3ReplyReader::beginAppend(int size)
{
    compact();
    const int used = m_buffer.size();
    if (m_buffer.capacity() < used + size) {
        // reserve() also makes the array keep its capacity when it shrinks.
        m_buffer.reserve(qMax(used + size, qMax(2 * m_buffer.capacity(), 256)));
    }
    m_buffer.resize(used + size);
    m_reserved = size;
    return m_buffer.data() + used;
}

void Ev3ReplyReader::endAppend(int filled)
{
    const int unused = m_reserved - qBound(0, filled, m_reserved);
    m_buffer.resize(m_buffer.size() - unused);
    m_reserved = 0;
}

int Ev3ReplyReader::takeFrame()
{
    if (m_lost)
        return -1;
    const int available = m_buffer.size() - m_pos;
    if (available < HeaderSize)
        return -1;
    const char *frame = m_buffer.constData() + m_pos;
    const int length = qFromLittleEndian<quint16>(frame);
    if (length < MinLength || length > m_maxLength) {
        m_lost = true;
        m_lostLength = length;
        m_lostType = -1;
        return -1;
    }
    if (available > 4) {
        const quint8 type = quint8(frame[4]);
        if (type != ReplyOk && type != ReplyError) {
            m_lost = true;
            m_lostLength = length;
            m_lostType = type;
            return -1;
        }
    }
    if (available - HeaderSize < length)
        return -1;
    const int start = m_pos;
    m_pos += HeaderSize + length;
    return start;
}

QByteArray Ev3ReplyReader::nextFrame()
{
    compact();
    const int start = takeFrame();
    if (start < 0)
        return QByteArray();
    return QByteArray(m_buffer.constData() + start, m_pos - start);
}

bool Ev3ReplyReader::next(Reply *reply)
{
    // Handed-out bytes go at the start of the next call, not at the end of
    // this one: the reply's globals point into them until then.
    compact();
    const int start = takeFrame();
    if (start < 0)
        return false;
    *reply = decode(m_buffer.constData() + start, m_pos - start);
    return true;
}

void Ev3ReplyReader::clear()
{
    m_buffer.clear();
    m_pos = 0;
    m_lost = false;
    m_lostLength = 0;
    m_lostType = -1;
}

QByteArray Ev3ReplyReader::takePending()
{
    const QByteArray pending = m_buffer.mid(m_pos);
    clear();
    return pending;
}

Ev3ReplyReader::Reply Ev3ReplyReader::decode(const QByteArray &frame)
{
    return decode(frame.constData(), frame.size());
}

Ev3ReplyReader::Reply Ev3ReplyReader::decode(const char *frame, int size)
{
    Reply reply;
    if (size < HeaderSize + MinLength)
        return reply;
    reply.id = qFromLittleEndian<quint16>(frame + 2);
    reply.type = quint8(frame[4]);
    reply.globals = frame + HeaderSize + MinLength;
    reply.globalSize = size - HeaderSize - MinLength;
    if (reply.globalSize >= ValueSize) {
        const quint32 bits = qFromLittleEndian<quint32>(reply.globals);
        std::memcpy(&reply.value, &bits, sizeof reply.value);
        reply.hasValue = true;
    }
    return reply;
}

void Ev3ReplyReader::compact()
{
    // Drop handed-out bytes once they are all gone, or once they make up most
    // of a buffer that has grown; this keeps appends amortised O(1).
    if (m_pos == m_buffer.size()) {
        m_buffer.resize(0); // keeps the capacity that beginAppend() reserved
        m_pos = 0;
    } else if (m_pos > 4096 && m_pos > m_buffer.size() / 2) {
        m_buffer.remove(0, m_pos);
        m_pos = 0;
    }
}
