#include "ev3replyreader.h"

#include <QtEndian>

#include <cstring>

void Ev3ReplyReader::append(const QByteArray &bytes)
{
    m_buffer.append(bytes);
}

QByteArray Ev3ReplyReader::nextFrame()
{
    for (;;) {
        const int available = m_buffer.size() - m_pos;
        if (available < HeaderSize)
            break;
        const int length = qFromLittleEndian<quint16>(m_buffer.constData() + m_pos);
        if (available - HeaderSize < length)
            break;
        const int start = m_pos;
        m_pos += HeaderSize + length;
        if (length < MinLength)
            continue;
        const QByteArray frame = m_buffer.mid(start, HeaderSize + length);
        compact();
        return frame;
    }
    compact();
    return QByteArray();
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
    Reply reply;
    if (frame.size() < HeaderSize + MinLength)
        return reply;
    const char *data = frame.constData();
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
        m_buffer.clear();
        m_pos = 0;
    } else if (m_pos > 4096 && m_pos > m_buffer.size() / 2) {
        m_buffer.remove(0, m_pos);
        m_pos = 0;
    }
}
