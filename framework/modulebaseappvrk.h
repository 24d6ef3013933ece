#pragma once

#include "hostprotocol.h"
#include "modulebasevrk.h"
#include "zutools_global.h"

#include <QByteArray>
#include <QString>
#include <QTimer>
#include <QUuid>
#include <QVector>

#include <memory>

class QTcpSocket;

// One packet of the host protocol.
struct VRKPacket
{
    quint8 type = 0;
    QByteArray payload;
};

// A module that reaches its host over the network: a TCP client of the host
// that introduces itself, answers the host's requests and reports the events of
// its components (docs/host-protocol.md).
class ZUTOOLS_EXPORT ModuleBaseAppVRK : public ModuleBaseVRK
{
    Q_OBJECT
    Q_PROPERTY(HostState hostState READ hostState NOTIFY hostStateChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)

public:
    enum HostState {
        HostDisconnected, // not asked to connect yet, or the host address is unusable
        HostConnecting, // connecting, or waiting to retry while the host is away
        HostConnected,
    };
    Q_ENUM(HostState)

    // Unsent bytes to the host above which a host that does not read is dropped.
    static constexpr qint64 MaxUnsentToHost = 4 * 1024 * 1024;
    static constexpr int FirstRetryDelay = 250; // ms, doubled up to MaxRetryDelay
    static constexpr int MaxRetryDelay = 1000;

    ModuleBaseAppVRK(const QString &moduleName, const QString &host, const QString &port,
                     QObject *parent = nullptr);
    ~ModuleBaseAppVRK() override;

    QString hostAddress() const { return m_host; }
    QString hostPort() const { return m_port; }

    HostState hostState() const { return m_hostState; }

    // Names this module to its host for the module's life, so that a host
    // knows a module that reconnects.
    QUuid instanceId() const { return m_instanceId; }

    // One line a module publishes about itself for whoever shows it (the
    // window): the state of its device, the last error.
    QString statusText() const { return m_statusText; }
    void setStatusText(const QString &text);

Q_SIGNALS:
    void hostStateChanged();
    void statusTextChanged();

public Q_SLOTS:
    // Starts or restarts the connection to the host.
    void tryConnect();

    virtual void start();
    // True while the host is connected.
    virtual bool isActive();
    // Sends the events raised since the last pass now.
    virtual void work();
    virtual QString getJsonConfig() const;
    // Frames the packet and writes it to the host; dropped while not connected.
    virtual void sendPacket(const VRKPacket &packet);
    // Bytes from the host, in pieces of any size.
    virtual void receiveData(const QByteArray &data);

protected:
    // Hello and one Component packet per live component.
    void introduce();

private:
    struct PendingEvent
    {
        quint16 componentId;
        QString objectName;
    };

    void openConnection();
    void dropConnection(const QString &reason);
    void abortSocket();
    void endBatch();
    // Hands m_outgoing to the kernel, or what it does not take to the socket.
    void writeOutgoing();
    void scheduleRetry();
    void setHostState(HostState state);
    void onSocketConnected();
    void onSocketDisconnected();
    void onSocketReadyRead();

    void watchComponent(quint16 id);
    void queueEvent(quint16 id, const QString &objectName);

    void handlePacket(const VRKPacket &packet);
    void handleCreate(HostProtocol::PayloadReader &in, quint32 tag);
    void handleDestroy(HostProtocol::PayloadReader &in, quint32 tag);
    ObjectBase *addressedObject(quint32 tag, const char *verb, quint16 id, QLatin1String rawName,
                                quint32 selector, ComponentBase **component, QString *objectName);
    void handleWrite(HostProtocol::PayloadReader &in, quint32 tag);
    void handleRead(HostProtocol::PayloadReader &in, quint32 tag);
    void sendOk(quint32 tag);
    void sendError(quint32 tag, HostProtocol::ErrorCode code, const QString &text);
    void sendComponent(quint16 id);

    QString m_host;
    QString m_port;
    const QUuid m_instanceId = QUuid::createUuid();
    HostState m_hostState = HostDisconnected;
    QString m_statusText;

    std::unique_ptr<QTcpSocket> m_socket;
    QTimer m_retryTimer;
    int m_retryDelay = FirstRetryDelay;
    bool m_reportedUnreachable = false;
    bool m_replacingSocket = false;
    HostProtocol::PacketReader m_reader;
    // Set while receiveData() walks its packets; a lost stream ends the walk.
    bool m_streamLost = false;
    int m_batchDepth = 0; // > 0 while answers or events are written together
    QByteArray m_outgoing; // framed packets not yet written

    QTimer m_eventTimer;
    QVector<PendingEvent> m_pendingEvents;
    QByteArray m_eventValue; // work()'s buffers, kept from pass to pass
    QByteArray m_eventPayload;
};
