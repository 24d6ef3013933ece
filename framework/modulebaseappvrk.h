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

public:
    ModuleBaseAppVRK(const QString &moduleName, const QString &host, const QString &port,
                     QObject *parent = nullptr);
    ~ModuleBaseAppVRK() override;

    QString hostAddress() const { return m_host; }
    QString hostPort() const { return m_port; }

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
};
