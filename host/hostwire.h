#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// The host protocol, versions 1 and 2, as seen from the host: the framing,
// the requests the host sends and the packets the module sends back. This is
// the host's own reading of docs/host-protocol.md; it shares no code with the
// module (whose codec lives in a namespace of its own, so that one program
// may link both).
namespace HostWire {

// The newest version this host speaks; it takes every version from
// OldestVersion up. Version 2 adds the module's instance id to the Hello and
// the module's own objects as component 0.
constexpr quint16 Version = 2;
constexpr quint16 OldestVersion = 1;
// Component 0 (class id 0) is the module itself in version 2.
constexpr quint16 ModuleComponentId = 0;
constexpr quint32 MaxPacketSize = 65536;
constexpr int LengthSize = 4;
constexpr int MaxNameSize = 255;

enum PacketType : quint8 {
    Hello = 0x01,
    Component = 0x02,
    Event = 0x03,
    Create = 0x10,
    Destroy = 0x11,
    Write = 0x12,
    Read = 0x13,
    Ping = 0x14,
    Ok = 0x80,
    Created = 0x81,
    Value = 0x82,
    Error = 0xFF,
};

enum Selector : quint32 {
    SelectValue = 0,
    SelectMin = 1,
    SelectMax = 2,
    SelectDefault = 3,
    SelectAux = 4,
    SelectText1 = 5,
    SelectText2 = 6,
    SelectText3 = 7,
    SelectText4 = 8,
    SelectNumber = 9,
    SelectList = 10,
};
constexpr quint32 LastSelector = SelectList;

enum Kind : quint8 {
    KindBool = 1,
    KindInt = 2,
    KindUInt = 3,
    KindFloat = 4,
    KindText = 5,
};

enum Flag : quint8 {
    FlagInOut = 0x01,
    FlagReadable = 0x02,
    FlagWritable = 0x04,
    FlagSetting = 0x08,
};

QString packetTypeName(quint8 type);
// "value", "min", ... "list"; the number for selectors above List.
QString selectorName(quint32 selector);
// Takes a name (any case) or a number; false for anything else.
bool parseSelector(const QString &text, quint32 *selector);

// One packet cut from the stream: its type and the bytes after the type.
struct Packet
{
    quint8 type = 0;
    QByteArray payload;
};

// Length field, type and payload; empty when the payload does not fit the
// size limit.
QByteArray frame(quint8 type, const QByteArray &payload);

// Requests. Each returns the whole frame, or an empty array when a field does
// not fit (a name above 255 bytes, a packet above MaxPacketSize).
QByteArray encodeCreate(quint32 tag, quint32 classId, const QString &instanceName);
QByteArray encodeDestroy(quint32 tag, quint16 componentId);
QByteArray encodeWrite(quint32 tag, quint16 componentId, quint32 selector, const QString &object,
                       const QByteArray &bytes);
QByteArray encodeRead(quint32 tag, quint16 componentId, quint32 selector, const QString &object);
QByteArray encodePing(quint32 tag);

// Packets from the module.
struct HelloPacket
{
    quint16 version = 0;
    QByteArray catalogue;
};

struct ObjectState
{
    QString name;
    quint8 kind = 0;
    quint8 flags = 0;
    QByteArray value;
};

struct ComponentPacket
{
    quint16 componentId = 0;
    quint32 classId = 0;
    QVector<ObjectState> objects;
};

struct EventPacket
{
    quint16 componentId = 0;
    QString object;
    QByteArray value;
};

struct OkPacket
{
    quint32 tag = 0;
};

struct CreatedPacket
{
    quint32 tag = 0;
    quint16 componentId = 0;
    quint32 classId = 0;
};

struct ValuePacket
{
    quint32 tag = 0;
    quint16 componentId = 0;
    quint32 selector = 0;
    bool set = false;
    QString object;
    QByteArray bytes;
};

struct ErrorPacket
{
    quint32 tag = 0;
    quint16 code = 0;
    QString text;
};

// Each decoder takes the payload (the bytes after the type) and fails, with
// a reason, when the payload is shorter than its fields, a name runs past
// its end, or bytes are left over after a packet of fixed layout.
bool decodeHello(const QByteArray &payload, HelloPacket *packet, QString *error);
bool decodeComponent(const QByteArray &payload, ComponentPacket *packet, QString *error);
bool decodeEvent(const QByteArray &payload, EventPacket *packet, QString *error);
bool decodeOk(const QByteArray &payload, OkPacket *packet, QString *error);
bool decodeCreated(const QByteArray &payload, CreatedPacket *packet, QString *error);
bool decodeValue(const QByteArray &payload, ValuePacket *packet, QString *error);
bool decodeError(const QByteArray &payload, ErrorPacket *packet, QString *error);

// Cuts a byte stream into packets by their length fields, keeping a partial
// tail for the next append. A length above MaxPacketSize leaves the stream
// without a way to find the next packet: the reader then stays at TooLarge
// until it is cleared.
class PacketReader
{
public:
    enum Result { NeedMore, GotPacket, EmptyPacket, TooLarge };

    void append(const QByteArray &bytes);
    Result next(Packet *packet);
    void clear();

    // The length field that made the reader stop at TooLarge.
    quint32 badLength() const { return m_badLength; }
    int buffered() const { return m_buffer.size() - m_offset; }

private:
    QByteArray m_buffer;
    int m_offset = 0;
    quint32 m_badLength = 0;
};

} // namespace HostWire
