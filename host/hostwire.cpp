/*
 * Turns host requests into length-prefixed, little-endian frames and the module's byte stream back
 * into typed packets. Outgoing, an encoder fills a PayloadWriter in field order and hands the
 * bytes to frame(); an empty array means that the request does not fit. Incoming, PacketReader
 * cuts the stream into packets, and the decoder for the packet's type reads the payload through a
 * PayloadReader, whose first failure sticks until finish() reports it. The order of the reads and
 * writes is the wire layout, so it must not be rearranged.
 */
#include "hostwire.h"

#include <QtEndian>

namespace HostWire {

namespace {

// The index is the selector number, so the order must follow the Selector enum, with an entry for
// each number up to LastSelector; both lookups below index up to that bound.
const char *const selectorNames[] = {"value", "min",   "max",   "default", "aux", "text1",
                                     "text2", "text3", "text4", "number",  "list"};

// Appends little-endian fields and names to a request's payload.
class PayloadWriter
{
public:
    void u16(quint16 value)
    {
        char bytes[2];
        qToLittleEndian(value, bytes);
        m_bytes.append(bytes, 2);
    }
    void u32(quint32 value)
    {
        char bytes[4];
        qToLittleEndian(value, bytes);
        m_bytes.append(bytes, 4);
    }
    bool name(const QString &text)
    {
        const QByteArray utf8 = text.toUtf8();
        // The limit counts UTF-8 bytes, not characters, because the length goes out as one byte:
        // 128 times 'é' makes 256 bytes and is refused. Nothing is appended then, and the encoder
        // drops the whole request.
        if (utf8.size() > MaxNameSize)
            return false;
        m_bytes.append(char(quint8(utf8.size())));
        m_bytes.append(utf8);
        return true;
    }
    void rest(const QByteArray &bytes) { m_bytes.append(bytes); }
    const QByteArray &bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

// Reads fields from a payload; the first field that runs past the end makes
// every later read fail too, so a decoder checks once at the end.
class PayloadReader
{
public:
    explicit PayloadReader(const QByteArray &bytes)
        : m_bytes(bytes)
    { }

    quint8 u8()
    {
        if (!take(1))
            return 0;
        // take() has already moved m_pos past the field, so this read and the ones below look back
        // by the field's size.
        return quint8(m_bytes.at(m_pos - 1));
    }
    quint16 u16()
    {
        if (!take(2))
            return 0;
        return qFromLittleEndian<quint16>(m_bytes.constData() + m_pos - 2);
    }
    quint32 u32()
    {
        if (!take(4))
            return 0;
        return qFromLittleEndian<quint32>(m_bytes.constData() + m_pos - 4);
    }
    QByteArray bytes(int count)
    {
        if (!take(count))
            return QByteArray();
        return m_bytes.mid(m_pos - count, count);
    }
    QString name(const char *what)
    {
        const int size = u8();
        // A failed length read also yields 0, which would otherwise pass for an empty name.
        if (m_failed)
            return QString();
        if (size > m_bytes.size() - m_pos) {
            fail(QStringLiteral("%1 runs past the end of the packet").arg(QLatin1String(what)));
            return QString();
        }
        m_pos += size;
        return QString::fromUtf8(m_bytes.constData() + m_pos - size, size);
    }
    // Takes what is left, possibly nothing, and cannot fail itself. After an earlier failure it
    // still returns the unread tail, which means nothing unless finish() returns true.
    QByteArray rest()
    {
        const QByteArray tail = m_bytes.mid(m_pos);
        m_pos = m_bytes.size();
        return tail;
    }

    bool atEnd() const { return m_pos == m_bytes.size(); }
    bool failed() const { return m_failed; }
    const QString &reason() const { return m_reason; }

    // Success when nothing failed and, for a packet of fixed layout, nothing is left.
    bool finish(bool fixedLayout, QString *error)
    {
        if (!m_failed && fixedLayout && !atEnd())
            fail(QStringLiteral("%1 bytes left after the last field").arg(m_bytes.size() - m_pos));
        if (m_failed && error)
            *error = m_reason;
        return !m_failed;
    }

private:
    // Moves m_pos only when the whole field is there. With a payload of 6 bytes and m_pos at 4,
    // take(2) succeeds and a following take(1) fails.
    bool take(int count)
    {
        if (m_failed)
            return false;
        if (count > m_bytes.size() - m_pos) {
            fail(QStringLiteral("payload of %1 bytes is too short for its fields")
                     .arg(m_bytes.size()));
            return false;
        }
        m_pos += count;
        return true;
    }
    void fail(const QString &reason)
    {
        // The first reason is the one closest to the cause, so later failures do not replace it.
        if (!m_failed)
            m_reason = reason;
        m_failed = true;
    }

    // Only a reference: the payload must outlive the reader, so never build one from a temporary
    // array.
    const QByteArray &m_bytes;
    int m_pos = 0;
    bool m_failed = false;
    QString m_reason;
};

} // namespace

QString packetTypeName(quint8 type)
{
    switch (type) {
    case Hello:
        return QStringLiteral("Hello");
    case Component:
        return QStringLiteral("Component");
    case Event:
        return QStringLiteral("Event");
    case Create:
        return QStringLiteral("Create");
    case Destroy:
        return QStringLiteral("Destroy");
    case Write:
        return QStringLiteral("Write");
    case Read:
        return QStringLiteral("Read");
    case Ping:
        return QStringLiteral("Ping");
    case Ok:
        return QStringLiteral("Ok");
    case Created:
        return QStringLiteral("Created");
    case Value:
        return QStringLiteral("Value");
    case Error:
        return QStringLiteral("Error");
    }
    return QStringLiteral("0x%1").arg(type, 2, 16, QLatin1Char('0'));
}

QString selectorName(quint32 selector)
{
    if (selector <= LastSelector)
        return QLatin1String(selectorNames[selector]);
    return QString::number(selector);
}

bool parseSelector(const QString &text, quint32 *selector)
{
    for (quint32 i = 0; i <= LastSelector; ++i) {
        if (text.compare(QLatin1String(selectorNames[i]), Qt::CaseInsensitive) == 0) {
            *selector = i;
            return true;
        }
    }
    bool ok = false;
    // Numbers above LastSelector pass too, matching what selectorName() prints for them. Text that
    // is neither a name nor a number leaves *selector untouched.
    const quint32 number = text.toUInt(&ok);
    if (ok)
        *selector = number;
    return ok;
}

QByteArray frame(quint8 type, const QByteArray &payload)
{
    // The length counts the type byte but not itself: a Ping carries a 4-byte tag, so its length
    // is 5 and its frame 9 bytes. The largest payload is therefore 65535 bytes.
    const quint32 length = quint32(payload.size()) + 1;
    if (length > MaxPacketSize)
        return QByteArray();
    QByteArray bytes(LengthSize, Qt::Uninitialized);
    qToLittleEndian(length, bytes.data());
    bytes.append(char(type));
    bytes.append(payload);
    return bytes;
}

QByteArray encodeCreate(quint32 tag, quint32 classId, const QString &instanceName)
{
    PayloadWriter w;
    w.u32(tag);
    w.u32(classId);
    // The name runs to the end of the packet without a length byte, so MaxNameSize does not apply;
    // after the 8 bytes before it, up to 65527 bytes fit.
    w.rest(instanceName.toUtf8());
    return frame(Create, w.bytes());
}

QByteArray encodeDestroy(quint32 tag, quint16 componentId)
{
    PayloadWriter w;
    w.u32(tag);
    w.u16(componentId);
    return frame(Destroy, w.bytes());
}

QByteArray encodeWrite(quint32 tag, quint16 componentId, quint32 selector, const QString &object,
                       const QByteArray &bytes)
{
    PayloadWriter w;
    w.u32(tag);
    w.u16(componentId);
    w.u32(selector);
    if (!w.name(object))
        return QByteArray();
    // The value needs no length field, as it ends with the packet.
    w.rest(bytes);
    return frame(Write, w.bytes());
}

QByteArray encodeRead(quint32 tag, quint16 componentId, quint32 selector, const QString &object)
{
    PayloadWriter w;
    w.u32(tag);
    w.u16(componentId);
    w.u32(selector);
    if (!w.name(object))
        return QByteArray();
    return frame(Read, w.bytes());
}

QByteArray encodePing(quint32 tag)
{
    PayloadWriter w;
    w.u32(tag);
    return frame(Ping, w.bytes());
}

bool decodeHello(const QByteArray &payload, HelloPacket *packet, QString *error)
{
    PayloadReader r(payload);
    packet->version = r.u16();
    packet->catalogue = r.rest();
    // The catalogue takes all that follows the version, so only a payload too short for the
    // version fails.
    return r.finish(false, error);
}

bool decodeComponent(const QByteArray &payload, ComponentPacket *packet, QString *error)
{
    PayloadReader r(payload);
    packet->componentId = r.u16();
    packet->classId = r.u32();
    const int count = r.u16();
    // The caller may pass a packet used before, whose objects must not mix with the new ones.
    packet->objects.clear();
    // Each object takes at least 5 bytes, so a count the payload cannot hold
    // fails below without a large reservation first.
    for (int i = 0; i < count && !r.failed(); ++i) {
        ObjectState object;
        object.name = r.name("object name");
        object.kind = r.u8();
        object.flags = r.u8();
        // The value's two-byte length comes first. If either is cut short, the partly read object
        // is still appended, but the loop stops and finish() returns false, so the packet must
        // then be discarded.
        object.value = r.bytes(r.u16());
        packet->objects.append(object);
    }
    return r.finish(true, error);
}

bool decodeEvent(const QByteArray &payload, EventPacket *packet, QString *error)
{
    PayloadReader r(payload);
    packet->componentId = r.u16();
    packet->object = r.name("object name");
    packet->value = r.rest();
    return r.finish(false, error);
}

bool decodeOk(const QByteArray &payload, OkPacket *packet, QString *error)
{
    PayloadReader r(payload);
    packet->tag = r.u32();
    return r.finish(true, error);
}

bool decodeCreated(const QByteArray &payload, CreatedPacket *packet, QString *error)
{
    PayloadReader r(payload);
    packet->tag = r.u32();
    packet->componentId = r.u16();
    packet->classId = r.u32();
    return r.finish(true, error);
}

bool decodeValue(const QByteArray &payload, ValuePacket *packet, QString *error)
{
    PayloadReader r(payload);
    packet->tag = r.u32();
    packet->componentId = r.u16();
    packet->selector = r.u32();
    const quint8 set = r.u8();
    packet->object = r.name("object name");
    packet->bytes = r.rest();
    // A read failure goes first, so its reason is reported even when the set byte is above 1 as
    // well.
    if (!r.failed() && set > 1) {
        if (error)
            *error = QStringLiteral("set byte is %1, not 0 or 1").arg(set);
        return false;
    }
    packet->set = set == 1;
    return r.finish(false, error);
}

bool decodeError(const QByteArray &payload, ErrorPacket *packet, QString *error)
{
    PayloadReader r(payload);
    packet->tag = r.u32();
    packet->code = r.u16();
    packet->text = QString::fromUtf8(r.rest());
    return r.finish(false, error);
}

void PacketReader::append(const QByteArray &bytes)
{
    // Drop what has been read before the buffer grows, so that a long
    // stream of small packets costs no repeated moves of its tail.
    if (m_offset > 0 && m_offset >= m_buffer.size() / 2) {
        // The tail to move is now about half the buffer at most: with 100 bytes buffered and 60
        // read, 40 move.
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
    m_buffer.append(bytes);
}

// One append can bring several packets, so call this until it returns NeedMore or TooLarge.
// *packet is written only for GotPacket.
PacketReader::Result PacketReader::next(Packet *packet)
{
    if (m_badLength > MaxPacketSize)
        return TooLarge;
    const int available = m_buffer.size() - m_offset;
    if (available < LengthSize)
        return NeedMore;
    const quint32 length = qFromLittleEndian<quint32>(m_buffer.constData() + m_offset);
    // Checked before waiting for the payload, so an oversized length stops the reader as soon as
    // its four bytes are in. It also keeps the casts to int below in range.
    if (length > MaxPacketSize) {
        m_badLength = length;
        return TooLarge;
    }
    if (length == 0) {
        // Without this step the next call would find the same zero length again.
        m_offset += LengthSize;
        return EmptyPacket;
    }
    // m_offset has not moved yet, so a later call reads the same length again once more bytes have
    // come.
    if (quint32(available - LengthSize) < length)
        return NeedMore;
    packet->type = quint8(m_buffer.at(m_offset + LengthSize));
    packet->payload = m_buffer.mid(m_offset + LengthSize + 1, int(length) - 1);
    m_offset += LengthSize + int(length);
    if (m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    }
    return GotPacket;
}

void PacketReader::clear()
{
    m_buffer.clear();
    m_offset = 0;
    // Without this reset next() would keep answering TooLarge, even for a fresh stream.
    m_badLength = 0;
}

} // namespace HostWire
