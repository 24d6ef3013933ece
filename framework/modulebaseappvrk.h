#pragma once

#include "modulebasevrk.h"
#include "zutools_global.h"

#include <QByteArray>
#include <QString>

// One packet of the host protocol.
struct VRKPacket
{
    quint8 type = 0;
    QByteArray payload;
};

// A module that reaches its host over the network.
class ZUTOOLS_EXPORT ModuleBaseAppVRK : public ModuleBaseVRK
{
    Q_OBJECT
    Q_PROPERTY(HostState hostState READ hostState NOTIFY hostStateChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)

public:
    enum HostState {
        HostDisconnected, // no connection, none under way (a retry may be scheduled)
        HostConnecting,
        HostConnected,
    };
    Q_ENUM(HostState)

    ModuleBaseAppVRK(const QString &moduleName, const QString &host, const QString &port,
                     QObject *parent = nullptr);
    ~ModuleBaseAppVRK() override;

    QString hostAddress() const { return m_host; }
    QString hostPort() const { return m_port; }

    HostState hostState() const { return m_hostState; }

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
    virtual bool isActive();
    virtual void work();
    virtual QString getJsonConfig() const;
    virtual void sendPacket(const VRKPacket &packet);
    virtual void receiveData(const QByteArray &data);

private:
    QString m_host;
    QString m_port;
    HostState m_hostState = HostDisconnected;
    QString m_statusText;
};
