#pragma once

#include "zutools_global.h"

#include <QByteArray>
#include <QString>

#include <utility>

// One packet of the host protocol.
struct VRKPacket
{
    quint8 type = 0;
    QByteArray payload;
};

// The wire form of the host protocol (docs/host-protocol.md): a 4-byte
// little-endian length, a type byte, the payload.
namespace HostProtocol {

constexpr quint16 Version = 2;
constexpr int LengthSize = 4;
// Largest value of the length field (type byte + payload).
constexpr int MaxPacketSize = 65536;
constexpr int MaxNameSize = 255;
// Live components above which a host's Create is refused, so that a host's
// runaway loop cannot fill the module, and its introduction stays small.
constexpr int MaxComponents = 1024;

enum PacketType : quint8 {
    // module -> host
    Hello = 0x01,
    Component = 0x02,
    Event = 0x03,
    Ok = 0x80,
    Created = 0x81,
    Value = 0x82,
    Error = 0xFF,
    // host -> module
    Create = 0x10,
    Destroy = 0x11,
    Write = 0x12,
    Read = 0x13,
    Ping = 0x14,
};

enum ErrorCode : quint16 {
    MalformedPacket = 1,
    UnknownPacketType = 2,
    UnknownClass = 3,
    UnknownComponent = 4,
    UnknownObject = 5,
    UnknownSelector = 6,
    PacketTooLarge = 7,
    NotWritable = 8,
    WrongValueSize = 9,
    NoFreeComponentId = 10,
    TooManyComponents = 11,
};

// Length field, type and payload in one buffer.
ZUTOOLS_EXPORT QByteArray frame(const VRKPacket &packet);
// The same, appended to out.
ZUTOOLS_EXPORT void appendFrame(QByteArray &out, const VRKPacket &packet);

// Cuts the byte stream from the peer into packets. Bytes come in as TCP hands
// them over; packets go out whole, in order, and an incomplete tail waits for
// the next append().
class ZUTOOLS_EXPORT PacketReader
{
public:
    enum Result {
        NeedMore, // no complete packet buffered
        Packet, // one packet taken
        EmptyPacket, // a length of 0 was skipped; reading can go on
        TooLarge, // the length field exceeds MaxPacketSize: the stream is lost
    };

    void append(const QByteArray &bytes);
    Result next(VRKPacket &packet);
    void clear();
    int pendingSize() const { return m_buffer.size() - m_pos; }

private:
    QByteArray m_buffer;
    int m_pos = 0;
};

// Appends little-endian fields to a payload.
class ZUTOOLS_EXPORT PayloadWriter
{
public:
    explicit PayloadWriter(QByteArray &out)
        : m_out(out)
    { }

    PayloadWriter &u8(quint8 value);
    PayloadWriter &u16(quint16 value);
    PayloadWriter &u32(quint32 value);
    // One length byte, then the UTF-8 bytes, cut to MaxNameSize bytes.
    PayloadWriter &name(const QString &text);
    PayloadWriter &bytes(const QByteArray &data);

private:
    QByteArray &m_out;
};

// Takes little-endian fields from the front of a payload. A field that runs
// past the end yields 0 (or nothing) and clears ok() for good. It keeps its
// own (shared) copy of the payload, so a temporary can be read safely.
class ZUTOOLS_EXPORT PayloadReader
{
public:
    explicit PayloadReader(QByteArray payload)
        : m_payload(std::move(payload))
    { }

    quint8 u8();
    quint16 u16();
    quint32 u32();
    QString name();
    // A name's UTF-8 bytes where they lie in the payload, without a copy;
    // valid as long as this reader. Empty when the name runs past the end.
    QLatin1String rawName();
    QByteArray rest();

    bool ok() const { return m_ok; }
    int remaining() const { return m_payload.size() - m_pos; }

private:
    bool take(int size);

    QByteArray m_payload;
    int m_pos = 0;
    bool m_ok = true;
};

} // namespace HostProtocol
