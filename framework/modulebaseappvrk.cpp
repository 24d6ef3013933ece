#include "modulebaseappvrk.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

ModuleBaseAppVRK::ModuleBaseAppVRK(const QString &moduleName, const QString &host,
                                   const QString &port, QObject *parent)
    : ModuleBaseVRK(moduleName, parent)
    , m_host(host)
    , m_port(port)
{ }

ModuleBaseAppVRK::~ModuleBaseAppVRK() = default;

void ModuleBaseAppVRK::tryConnect()
{
    qDebug() << "tryConnect: host connection to" << m_host << m_port << "is not available yet";
}

void ModuleBaseAppVRK::setStatusText(const QString &text)
{
    if (text == m_statusText)
        return;
    m_statusText = text;
    Q_EMIT statusTextChanged();
}

void ModuleBaseAppVRK::start()
{
    tryConnect();
}

bool ModuleBaseAppVRK::isActive()
{
    return false;
}

void ModuleBaseAppVRK::work() { }

QString ModuleBaseAppVRK::getJsonConfig() const
{
    QJsonArray components;
    QSet<quint32> listed;
    for (const quint32 classId : prototypeIds) {
        // A class declared twice is still one entry of the catalogue.
        if (listed.contains(classId))
            continue;
        listed.insert(classId);
        const ComponentBase *prototype = prototypes.value(classId);
        if (!prototype)
            continue;

        QJsonArray objects;
        for (const ObjectBase *object : prototype->objects()) {
            objects.append(QJsonObject{
                {QStringLiteral("name"), object->name},
                {QStringLiteral("flags"), int(object->flags)},
                {QStringLiteral("kind"), int(object->valueKind)},
                {QStringLiteral("size"), int(object->valueSize)},
            });
        }
        components.append(QJsonObject{
            {QStringLiteral("classId"), double(classId)},
            {QStringLiteral("name"), prototype->name()},
            {QStringLiteral("description"), prototype->descriptionObject.value()},
            {QStringLiteral("objects"), objects},
        });
    }
    const QJsonObject root{
        {QStringLiteral("module"), moduleName()},
        {QStringLiteral("components"), components},
    };
    return QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Compact));
}

void ModuleBaseAppVRK::sendPacket(const VRKPacket &packet)
{
    Q_UNUSED(packet)
}

void ModuleBaseAppVRK::receiveData(const QByteArray &data)
{
    Q_UNUSED(data)
}
