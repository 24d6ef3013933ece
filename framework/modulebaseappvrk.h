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

class HostConnection;
class HostRequestHandler;

// A module that reaches its host over the network: a TCP client of the host
// that introduces itself, answers the host's requests and reports the events of
// its components (docs/host-protocol.md). The connection (HostConnection) and
// what is said over it (HostRequestHandler) are parts of their own; this class
// puts them together behind the module's API.
class ZUTOOLS_EXPORT ModuleBaseAppVRK : public ModuleBaseVRK
{
    Q_OBJECT
    Q_PROPERTY(HostState hostState READ hostState NOTIFY hostStateChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(StatusTone statusTone READ statusTone NOTIFY statusTextChanged)

public:
    enum HostState {
        HostDisconnected, // not asked to connect yet, or the host address is unusable
        HostConnecting, // connecting, or waiting to retry while the host is away
        HostConnected,
    };
    Q_ENUM(HostState)

    // How the status line reads at a glance; a window draws it in colour.
    enum StatusTone {
        StatusNeutral, // nothing under way yet
        StatusGood, // working
        StatusWaiting, // under way: searching, connecting, a reply late
        StatusBad, // lost or failed, until mended
    };
    Q_ENUM(StatusTone)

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
    StatusTone statusTone() const { return m_statusTone; }
    void setStatusTone(StatusTone tone);
    // Both at once, with one statusTextChanged().
    void setStatus(const QString &text, StatusTone tone);

Q_SIGNALS:
    void hostStateChanged();
    // The status line's text or tone changed.
    void statusTextChanged();
    // The host connection that was up has ended: closed or reset by the host,
    // or dropped by the module (its write limit, a stream it cannot read, a
    // tryConnect()). Nobody drives the module's devices any more: a module
    // brings them to rest here. Its components and their values stay.
    void hostLost();

public Q_SLOTS:
    // Starts or restarts the connection to the host.
    void tryConnect();

    virtual void start();
    // True while the host is connected.
    virtual bool isActive();
    // Sends the events raised since the last pass now, those whose values the
    // host has not been told.
    virtual void work();
    virtual QString getJsonConfig() const;
    // Frames the packet and writes it to the host; dropped while not connected.
    virtual void sendPacket(const VRKPacket &packet);
    // Bytes from the host, in pieces of any size.
    virtual void receiveData(const QByteArray &data);

protected:
    // Hello, the module's own objects and one Component packet per live component.
    void introduce();

private:
    friend class HostRequestHandler;

    QString m_host;
    QString m_port;
    const QUuid m_instanceId = QUuid::createUuid();
    HostState m_hostState = HostDisconnected;
    QString m_statusText;
    StatusTone m_statusTone = StatusNeutral;

    std::unique_ptr<HostConnection> m_connection;
    std::unique_ptr<HostRequestHandler> m_handler;
};
