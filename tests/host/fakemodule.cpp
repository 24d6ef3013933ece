/*
 * Plays the module's end of a framed TCP protocol for host tests. Incoming bytes gather in a
 * buffer until a whole frame is there; each frame is recorded, offered to the onRequest hook, and,
 * if the hook leaves it and answering is on, handled by a dispatcher that reads or changes the
 * component map and replies. Outgoing traffic is built by small byte helpers and one framing
 * function, then written at once. Connecting comes first, then the introduction, and a switch to
 * version 2 belongs before that introduction, which reads the version, instance and components.
 */
#include "fakemodule.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QtEndian>

namespace {

QByteArray u16(quint16 v)
{
    QByteArray b(2, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

QByteArray u32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian(v, b.data());
    return b;
}

// The length prefix is a single byte, so the text must stay within 255 bytes.
QByteArray name(const QByteArray &text)
{
    return char(text.size()) + text;
}

// Names, kinds and flags of the class-specific objects have to agree with catalogue(), which
// announces them to the host. Flag bit 0x02 decides whether componentPacket() sends the value:
// inValue has 0x05, so its bytes are left out, while portA has 0x0e and sends its one byte.
FakeModule::Component newComponent(quint32 classId, const QByteArray &instanceName)
{
    FakeModule::Component c;
    c.classId = classId;
    c.objects = {{"name", 5, 0x0e, instanceName},
                 {"description", 5, 0x02, "a component"},
                 {"flag", 2, 0x0e, QByteArray(4, '\0')}};
    if (classId == FakeModule::MotorClass) {
        c.objects.append({"inValue", 4, 0x05, QByteArray()});
        c.objects.append({"portA", 1, 0x0e, QByteArray(1, '\1')});
        c.objects.append({"portB", 1, 0x0e, QByteArray(1, '\0')});
    } else {
        c.objects.append({"distance", 4, 0x03, floatBytes(0)});
        c.objects.append({"timeout", 2, 0x0e, u32(100)});
        c.objects.append({"port", 2, 0x0e, u32(1)});
    }
    return c;
}

} // namespace

FakeModule::FakeModule(QObject *parent)
    : QObject(parent)
{
    connect(&m_socket, &QTcpSocket::readyRead, this, &FakeModule::readFrames);
}

bool FakeModule::connectTo(quint16 port)
{
    // Half a frame left from an earlier connection would otherwise be taken as the start of the
    // new stream. Recorded requests and components are kept.
    m_buffer.clear();
    m_socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!m_socket.waitForConnected(5000))
        return false;
    // Turns off Nagle's algorithm, so small frames are not held back to be merged.
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return true;
}

void FakeModule::close()
{
    m_socket.disconnectFromHost();
    // The disconnect may already be complete here, and waiting on an unconnected socket only
    // yields a warning and false.
    if (m_socket.state() != QAbstractSocket::UnconnectedState)
        m_socket.waitForDisconnected(2000);
}

bool FakeModule::waitForDisconnected(int timeoutMs)
{
    // qWaitFor keeps the event loop running, so socket signals are still delivered during the
    // wait.
    return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::UnconnectedState; },
                           timeoutMs);
}

// Limits are the hex of the value's little-endian bytes: "0000c8c2" is the float 0xC2C80000, or
// -100, and "04000000" is the integer 4. Class ids go in as double because MotorClass exceeds a
// signed 32-bit int, while a double holds it exactly.
QJsonObject FakeModule::catalogue(int live)
{
    const QJsonArray motorObjects{
        QJsonObject{{"name", "inValue"},
                    {"kind", 4},
                    {"size", 4},
                    {"flags", 5},
                    {"meta", QJsonObject{{"min", "0000c8c2"}, {"max", "0000c842"}}}},
        QJsonObject{{"name", "portA"},
                    {"kind", 1},
                    {"size", 1},
                    {"flags", 14},
                    {"meta", QJsonObject{{"default", "01"}}}},
        QJsonObject{
            {"name", "portB"}, {"kind", 1}, {"size", 1}, {"flags", 14}, {"meta", QJsonObject()}}};
    const QJsonArray distanceObjects{
        QJsonObject{
            {"name", "distance"}, {"kind", 4}, {"size", 4}, {"flags", 3}, {"meta", QJsonObject()}},
        QJsonObject{{"name", "timeout"},
                    {"kind", 2},
                    {"size", 4},
                    {"flags", 14},
                    {"meta", QJsonObject{{"text1", "poll period in ms"}, {"number", 7}}}},
        QJsonObject{{"name", "port"},
                    {"kind", 2},
                    {"size", 4},
                    {"flags", 14},
                    {"meta", QJsonObject{{"min", "01000000"}, {"max", "04000000"}}}}};
    const QJsonArray classes{QJsonObject{{"classId", double(MotorClass)},
                                         {"name", "Ev3MotorControl"},
                                         {"description", "Motor on output ports A to D"},
                                         {"objects", motorObjects}},
                             QJsonObject{{"classId", double(DistanceClass)},
                                         {"name", "Ev3DistanceSensor"},
                                         {"description", "Ultrasonic distance sensor"},
                                         {"objects", distanceObjects}}};
    return QJsonObject{
        {"module", "Ev3LegoModule"}, {"protocol", 1}, {"live", live}, {"components", classes}};
}

// Sends nothing itself. Key 0 cannot clash with created components, since m_nextId starts at 1.
void FakeModule::speakVersion2(const QString &instance)
{
    m_version = 2;
    m_instance = instance;
    Component own;
    own.classId = 0;
    own.objects = {{"name", 5, 0x02, "Ev3LegoModule"},
                   {"description", 5, 0x02, "EV3 brick over the network"},
                   {"flag", 1, 0x0e, QByteArray(1, '\1')},
                   {"brick", 5, 0x0e, QByteArray()},
                   {"bricks", 5, 0x03, QByteArray()},
                   {"brickState", 5, 0x03, "Searching"},
                   {"battery", 4, 0x03, floatBytes(0)},
                   {"batteryLevel", 4, 0x03, floatBytes(0)},
                   {"roundTrip", 4, 0x03, floatBytes(0)}};
    components.insert(0, own);
}

void FakeModule::introduce()
{
    QJsonObject json = catalogue(components.size());
    // Replaces the protocol number 1 that catalogue() put in.
    json.insert("protocol", m_version);
    if (!m_instance.isEmpty())
        json.insert("instance", m_instance);
    // Component 0, when there is one, comes first: the map is in id order.
    QByteArray bytes
        = frame(0x01, u16(m_version) + QJsonDocument(json).toJson(QJsonDocument::Compact));
    for (auto it = components.constBegin(); it != components.constEnd(); ++it)
        bytes += componentPacket(it.key(), it.value());
    send(bytes);
}

void FakeModule::send(const QByteArray &bytes)
{
    m_socket.write(bytes);
    // Pushes the bytes out now instead of when the event loop next runs.
    m_socket.flush();
}

// The stored object is left alone, so a later Read still returns its old value.
void FakeModule::sendEvent(quint16 id, const QByteArray &object, const QByteArray &value)
{
    send(frame(0x03, u16(id) + name(object) + value));
}

// The count covers all requests since construction, earlier connections included, not just those
// arriving after the call.
bool FakeModule::waitForRequests(int count, int timeoutMs)
{
    return QTest::qWaitFor([&] { return m_requests.size() >= count; }, timeoutMs);
}

// The length counts the type byte but not its own four bytes: a bare acknowledgement with a 4-byte
// tag has length 5 and takes 9 bytes on the wire.
QByteArray FakeModule::frame(quint8 type, const QByteArray &payload)
{
    return u32(quint32(payload.size() + 1)) + char(type) + payload;
}

QByteArray FakeModule::componentPacket(quint16 id, const Component &component)
{
    QByteArray p = u16(id) + u32(component.classId) + u16(quint16(component.objects.size()));
    for (const Object &o : component.objects) {
        // Objects the host may not read go out without their bytes.
        const QByteArray value = (o.flags & 0x02) ? o.value : QByteArray();
        p += name(o.name) + char(o.kind) + char(o.flags) + u16(quint16(value.size())) + value;
    }
    return frame(0x02, p);
}

// TCP keeps no message boundaries, so one call may find several frames or only part of one. An
// incomplete frame stays in m_buffer until more bytes arrive.
void FakeModule::readFrames()
{
    m_buffer += m_socket.readAll();
    while (m_buffer.size() >= 4) {
        const quint32 length = qFromLittleEndian<quint32>(m_buffer.constData());
        if (quint32(m_buffer.size() - 4) < length)
            return;
        const QByteArray whole = m_buffer.left(4 + int(length));
        m_buffer.remove(0, 4 + int(length));
        // Recorded before the hook runs, so requests that go unanswered still count for
        // waitForRequests().
        m_requests.append(whole);
        if (onRequest && onRequest(whole))
            continue;
        if (answering)
            answer(whole);
    }
}

void FakeModule::sendError(const QByteArray &tag, quint16 code, const QByteArray &text)
{
    send(frame(0xFF, tag + u16(code) + text));
}

// Each reply echoes the request's first four payload bytes, the tag, so the host can match the
// two.
void FakeModule::answer(const QByteArray &whole)
{
    const quint8 type = quint8(whole.at(4));
    const QByteArray p = whole.mid(5);
    const QByteArray tag = p.left(4);
    // Payloads too short for an id give 0, which Destroy refuses.
    const quint16 id = p.size() >= 6 ? qFromLittleEndian<quint16>(p.constData() + 4) : 0;
    switch (type) {
    case 0x10: { // Create
        const quint32 classId = qFromLittleEndian<quint32>(p.constData() + 4);
        if (classId != MotorClass && classId != DistanceClass) {
            sendError(tag, 3, "Unknown class " + QByteArray::number(classId) + '.');
            return;
        }
        // Destroy does not hand ids back, so a new component does not take over the id just freed.
        const quint16 newId = m_nextId++;
        components.insert(newId, newComponent(classId, p.mid(8)));
        // Acknowledgement and description leave in one write, with the acknowledgement first.
        send(frame(0x81, tag + u16(newId) + u32(classId))
             + componentPacket(newId, components.value(newId)));
        return;
    }
    case 0x11: // Destroy
        // Testing for 0 first keeps the module's own component from being removed.
        if (id == 0 || !components.remove(id)) {
            sendError(tag, 4, "Unknown component " + QByteArray::number(id) + '.');
            return;
        }
        send(frame(0x80, tag));
        return;
    case 0x12: // Write
    case 0x13: { // Read
        // Must precede components[id] below, which would insert an empty component for an unknown
        // id.
        if (!components.contains(id)) {
            sendError(tag, 4, "Unknown component " + QByteArray::number(id) + '.');
            return;
        }
        // Payload layout: tag at 0, id at 4, selector at 6, name length at 10, name at 11, then
        // the value. For "portA" the value starts at 16.
        const quint32 selector = qFromLittleEndian<quint32>(p.constData() + 6);
        const int nameSize = quint8(p.at(10));
        const QByteArray objectName = p.mid(11, nameSize);
        for (Object &o : components[id].objects) {
            if (o.name != objectName)
                continue;
            if (type == 0x12) {
                // Only selector 0 changes the stored value; a write with another selector is
                // acknowledged without being kept.
                if (selector == 0)
                    o.value = p.mid(11 + nameSize);
                send(frame(0x80, tag));
            } else {
                send(frame(0x82,
                           tag + u16(id) + u32(selector) + char(1) + name(objectName) + o.value));
            }
            return;
        }
        sendError(tag, 5, "Unknown object " + objectName + '.');
        return;
    }
    case 0x14: // Ping
        send(frame(0x80, tag));
        return;
    }
    // Every case above returns, so only unlisted types get here.
    sendError(tag, 2, "Unknown packet type.");
}
