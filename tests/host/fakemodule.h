#pragma once

#include "testbytes.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QTcpSocket>
#include <QVector>

#include <functional>

// A module as ev3-host sees it, written from the protocol page alone: a TCP
// client that introduces itself with a small catalogue (a motor and a
// distance sensor with the EV3 module's names and a few of their objects;
// the distance sensor's class id is the fake's own), records every request
// frame, and answers them the documented way unless told to keep quiet.
// It speaks version 1 until speakVersion2() makes it a module of version 2,
// with an instance id and its own objects as component 0.
class FakeModule : public QObject
{
    Q_OBJECT
public:
    static constexpr quint32 MotorClass = 0xCE006BB2;
    static constexpr quint32 DistanceClass = 0x5D150001;

    struct Object
    {
        QByteArray name;
        quint8 kind;
        quint8 flags;
        QByteArray value;
    };
    struct Component
    {
        quint32 classId = 0;
        QVector<Object> objects;
    };

    explicit FakeModule(QObject *parent = nullptr);

    bool connectTo(quint16 port);
    void close();
    bool waitForDisconnected(int timeoutMs = 5000);
    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

    // Version 2: the Hello carries the instance id and component 0 holds the
    // module's own objects (those of the EV3 module: brick, bricks,
    // brickState, battery, batteryLevel, roundTrip).
    void speakVersion2(const QString &instance);
    quint16 version() const { return m_version; }
    const QString &instance() const { return m_instance; }

    static QJsonObject catalogue(int live);
    // Hello with the catalogue, then a Component packet for each live component.
    void introduce();
    void send(const QByteArray &bytes);
    void sendEvent(quint16 id, const QByteArray &object, const QByteArray &value);

    // Components the module holds; they survive a new connection.
    QMap<quint16, Component> components;
    bool answering = true;
    // Sees each request first; returns true when it has answered it.
    std::function<bool(const QByteArray &request)> onRequest;

    // Every request frame received, whole.
    const QVector<QByteArray> &requests() const { return m_requests; }
    bool waitForRequests(int count, int timeoutMs = 5000);

    static QByteArray frame(quint8 type, const QByteArray &payload);
    static QByteArray componentPacket(quint16 id, const Component &component);

private:
    void readFrames();
    void answer(const QByteArray &frame);
    void sendError(const QByteArray &tag, quint16 code, const QByteArray &text);

    QTcpSocket m_socket;
    QByteArray m_buffer;
    QVector<QByteArray> m_requests;
    quint16 m_nextId = 1;
    quint16 m_version = 1;
    QString m_instance;
};
