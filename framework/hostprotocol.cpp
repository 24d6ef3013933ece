/*
 * Packs and unpacks the byte stream exchanged with the host: a little-endian 32-bit length, a type
 * byte, then the payload. PacketReader gathers bytes through append() and next() cuts packets from
 * them, however the stream was split on arrival. PayloadWriter appends fields to the caller's
 * array; PayloadReader must take them back in the same order, and its first failed read makes the
 * later ones fail too.
 */
#include "hostprotocol.h"

#include "modulebaseappvrk.h"

#include <QtEndian>

namespace HostProtocol {

QByteArray frame(const VRKPacket &packet)
{
    QByteArray out;
    out.reserve(LengthSize + 1 + packet.payload.size());
    appendFrame(out, packet);
    return out;
}

void appendFrame(QByteArray &out, const VRKPacket &packet)
{
    // The length counts the type byte but not itself: a 3-byte payload gives 04 00 00 00, the
    // type, then the 3 bytes.
    PayloadWriter(out)
        .u32(quint32(1 + packet.payload.size()))
        .u8(packet.type)
        .bytes(packet.payload);
}

void PacketReader::append(const QByteArray &bytes)
{
    // Drop what was handed out before the buffer grows again.
    if (m_pos > 0 && m_pos == m_buffer.size()) {
        m_buffer.clear();
        m_pos = 0;
    } else if (m_pos > 4096 && m_pos > m_buffer.size() / 2) {
        // Moving the tail waits until over half the buffer is consumed: at 5000 of 9000 bytes it
        // happens, at 5000 of 12000 it does not.
        m_buffer.remove(0, m_pos);
        m_pos = 0;
    }
    m_buffer.append(bytes);
}

PacketReader::Result PacketReader::next(VRKPacket &packet)
{
    if (pendingSize() < LengthSize)
        return NeedMore;
    const quint32 length = qFromLittleEndian<quint32>(m_buffer.constData() + m_pos);
    // Nothing is consumed here, so each further call gives the same result until clear(). Passing
    // this test also keeps the int casts below in range.
    if (length > quint32(MaxPacketSize))
        return TooLarge;
    if (length == 0) {
        m_pos += LengthSize;
        return EmptyPacket;
    }
    // The position still stands before the length, which is read again once more bytes are in.
    if (pendingSize() - LengthSize < int(length))
        return NeedMore;

    const int start = m_pos + LengthSize;
    packet.type = quint8(m_buffer.at(start));
    packet.payload = m_buffer.mid(start + 1, int(length) - 1);
    m_pos = start + int(length);
    return Packet;
}

void PacketReader::clear()
{
    m_buffer.clear();
    m_pos = 0;
}

PayloadWriter &PayloadWriter::u8(quint8 value)
{
    m_out.append(char(value));
    return *this;
}

PayloadWriter &PayloadWriter::u16(quint16 value)
{
    char bytes[2];
    qToLittleEndian(value, bytes);
    m_out.append(bytes, 2);
    return *this;
}

PayloadWriter &PayloadWriter::u32(quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    m_out.append(bytes, 4);
    return *this;
}

PayloadWriter &PayloadWriter::name(const QString &text)
{
    // Object names are ASCII: copied as they are, without a temporary array.
    const int size = text.size();
    if (size <= MaxNameSize) {
        const QChar *chars = text.constData();
        int ascii = 0;
        while (ascii < size && chars[ascii].unicode() < 0x80)
            ++ascii;
        if (ascii == size) {
            u8(quint8(size));
            const int at = m_out.size();
            m_out.resize(at + size);
            char *out = m_out.data() + at;
            for (int i = 0; i < size; ++i)
                out[i] = char(chars[i].unicode());
            return *this;
        }
    }
    QByteArray utf8 = text.toUtf8();
    if (utf8.size() > MaxNameSize)
        utf8.truncate(MaxNameSize);
    u8(quint8(utf8.size()));
    m_out.append(utf8);
    return *this;
}

PayloadWriter &PayloadWriter::bytes(const QByteArray &data)
{
    m_out.append(data);
    return *this;
}

bool PayloadReader::take(int size)
{
    // A failure leaves the position alone but is remembered, so a caller can read several fields
    // and check once.
    if (!m_ok || remaining() < size) {
        m_ok = false;
        return false;
    }
    return true;
}

quint8 PayloadReader::u8()
{
    if (!take(1))
        return 0;
    return quint8(m_payload.at(m_pos++));
}

quint16 PayloadReader::u16()
{
    if (!take(2))
        return 0;
    const quint16 value = qFromLittleEndian<quint16>(m_payload.constData() + m_pos);
    m_pos += 2;
    return value;
}

quint32 PayloadReader::u32()
{
    if (!take(4))
        return 0;
    const quint32 value = qFromLittleEndian<quint32>(m_payload.constData() + m_pos);
    m_pos += 4;
    return value;
}

QString PayloadReader::name()
{
    const int size = u8();
    // After a failed u8() the size is 0, yet take() still refuses because m_ok is already false.
    if (!take(size))
        return QString();
    const QString text = QString::fromUtf8(m_payload.constData() + m_pos, size);
    m_pos += size;
    return text;
}

// The result points into the payload without copying, so it must not outlive those bytes.
QLatin1String PayloadReader::rawName()
{
    const int size = u8();
    if (!take(size))
        return QLatin1String();
    const QLatin1String bytes(m_payload.constData() + m_pos, size);
    m_pos += size;
    return bytes;
}

QByteArray PayloadReader::rest()
{
    if (!m_ok)
        return QByteArray();
    const QByteArray tail = m_payload.mid(m_pos);
    m_pos = m_payload.size();
    return tail;
}

} // namespace HostProtocol
