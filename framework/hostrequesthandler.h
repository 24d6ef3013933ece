#pragma once

#include "hostprotocol.h"
#include "zutools_global.h"

#include <QElapsedTimer>
#include <QHash>
#include <QLatin1String>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>

class ComponentBase;
class HostConnection;
class ModuleBaseAppVRK;
class ObjectBase;

// What the module says to its host (docs/host-protocol.md): the introduction,
// the answers to the host's requests and the events of its components. It
// writes through the module's sendPacket() and knows nothing of the socket
// but how to batch the packets it writes.
class ZUTOOLS_EXPORT HostRequestHandler : public QObject
{
    Q_OBJECT

public:
    // At most one warning per error code in this time; the rest are counted.
    static constexpr int ErrorWarningInterval = 1000; // ms
    // The introduction goes on while fewer bytes than this wait to be sent,
    // and then as the host reads: however many components there are, a host
    // that reads is never dropped for the introduction.
    static constexpr qint64 IntroductionWindow = 256 * 1024;

    HostRequestHandler(ModuleBaseAppVRK &module, HostConnection &connection,
                       QObject *parent = nullptr);
    ~HostRequestHandler() override;

    // Hello, then one Component packet for the module's own objects and one
    // for each live component. The host is told everything anew. Requests
    // wait until the last Component packet is out.
    void introduce();
    bool isIntroducing() const { return m_introducing; }
    void handlePacket(const VRKPacket &packet);
    void handleEmptyPacket();
    void handleOversizedPacket();
    // Sends the events raised since the last pass whose values the host has
    // not been told.
    void sendEvents();
    // The connection went away: events raised before are not kept.
    void forgetEvents();

private:
    struct PendingEvent
    {
        quint16 componentId;
        QString objectName;
    };
    // The value bytes of each object as this connection was last told them.
    using ToldValues = QHash<const ObjectBase *, QByteArray>;
    struct ErrorWarnings
    {
        QElapsedTimer lastLogged;
        int notLogged = 0;
    };

    // Sends Component packets of the introduction until the window is full
    // or the last one is out.
    void continueIntroduction();
    void watchComponent(quint16 id);
    void queueEvent(quint16 id, const QString &objectName);

    void handleCreate(HostProtocol::PayloadReader &in, quint32 tag);
    void handleDestroy(HostProtocol::PayloadReader &in, quint32 tag);
    ObjectBase *addressedObject(quint32 tag, const char *verb, quint16 id, QLatin1String rawName,
                                quint32 selector, ComponentBase **component, QString *objectName);
    void handleWrite(HostProtocol::PayloadReader &in, quint32 tag);
    void handleRead(HostProtocol::PayloadReader &in, quint32 tag);
    void sendOk(quint32 tag);
    // Answers the error and logs the warning, at most one per code and
    // interval.
    void sendError(quint32 tag, HostProtocol::ErrorCode code, const QString &text,
                   const QString &warning);
    void sendComponent(quint16 id);

    ModuleBaseAppVRK &m_module;
    HostConnection &m_connection;

    QTimer m_eventTimer;
    QVector<PendingEvent> m_pendingEvents;
    QHash<quint16, ToldValues> m_told;
    QByteArray m_eventValue; // sendEvents()'s buffers, kept from pass to pass
    QByteArray m_eventPayload;

    QHash<quint16, ErrorWarnings> m_errorWarnings;

    bool m_introducing = false;
    quint16 m_introducedUpTo = 0; // the last component id introduced
};
