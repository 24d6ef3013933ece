#include "ev3replyreader.h"

#include <QtEndian>

#include <cstring>

void Ev3ReplyReader::append(const QByteArray &bytes)
{
    m_buffer.append(bytes);
}

char *Ev3ReplyReader::beginAppend(int size)
{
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
    for (;;) {
        const int available = m_buffer.size() - m_pos;
        if (available < HeaderSize)
            return -1;
        const int length = qFromLittleEndian<quint16>(m_buffer.constData() + m_pos);
        if (available - HeaderSize < length)
            return -1;
        const int start = m_pos;
        m_pos += HeaderSize + length;
        if (length >= MinLength)
            return start;
    }
}

QByteArray Ev3ReplyReader::nextFrame()
{
    const int start = takeFrame();
    QByteArray frame;
    if (start >= 0)
        frame = QByteArray(m_buffer.constData() + start, m_pos - start);
    compact();
    return frame;
}

bool Ev3ReplyReader::next(Reply *reply)
{
    const int start = takeFrame();
    if (start >= 0)
        *reply = decode(m_buffer.constData() + start);
    compact();
    return start >= 0;
}

void Ev3ReplyReader::clear()
{
    m_buffer.clear();
    m_pos = 0;
}

QByteArray Ev3ReplyReader::takePending()
{
    const QByteArray pending = m_buffer.mid(m_pos);
    clear();
    return pending;
}

Ev3ReplyReader::Reply Ev3ReplyReader::decode(const QByteArray &frame)
{
    if (frame.size() < HeaderSize + MinLength)
        return Reply();
    return decode(frame.constData());
}

Ev3ReplyReader::Reply Ev3ReplyReader::decode(const char *data)
{
    Reply reply;
    reply.id = qFromLittleEndian<quint16>(data + 2);
    reply.type = quint8(data[4]);
    const quint32 bits = qFromLittleEndian<quint32>(data + 5);
    std::memcpy(&reply.value, &bits, sizeof reply.value);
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
