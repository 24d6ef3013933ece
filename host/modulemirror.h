#pragma once

#include "catalogue.h"
#include "hostwire.h"
#include "portrules.h"

#include <QHash>
#include <QMap>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>

class ModuleConnection;

// What one module has said: its catalogue, its live components with their
// last known values, and the aliases the host gave them at create. It is
// fed by the packets of that module's connection and keeps what it knows
// when the module leaves, so that the aliases still hold when it comes back.
class ModuleMirror
{
public:
    // 'name' is the host's short name for the module ("m1").
    explicit ModuleMirror(const QString &name);

    // An answer to a request: Ok, Created, Value or Error. Only the packet
    // of its type is filled in.
    struct Answer
    {
        quint8 type = 0;
        quint32 tag = 0;
        HostWire::CreatedPacket created;
        HostWire::ValuePacket value;
        HostWire::ErrorPacket error;
    };
    // False, with the reason, for a payload that does not hold its fields.
    // Static: a connection that has not introduced itself has no mirror yet.
    static bool decodeAnswer(const HostWire::Packet &packet, Answer *answer, QString *error);

    const QString &name() const { return m_name; }
    // The id the module keeps for its life (version 2); empty when it sent none.
    const QString &instance() const { return m_instance; }
    quint16 version() const { return m_version; }
    const Catalogue &catalogue() const { return m_catalogue; }
    const PortRules &portRules() const { return m_portRules; }
    const QMap<quint16, HostWire::ComponentPacket> &components() const { return m_components; }
    const QMap<QString, quint16> &aliases() const { return m_aliases; }

    ModuleConnection *connection() const { return m_connection; }
    bool isConnected() const;
    // Connected, and its introduction is complete.
    bool isReady() const;
    // Whether it has ever introduced itself.
    bool hasCatalogue() const { return !m_catalogue.module().isEmpty(); }

    void attach(ModuleConnection *connection);
    void detach();

    // A Hello starts an introduction: the live components come anew. True
    // when nothing is to follow, so that it is already complete.
    bool introduce(const Catalogue &catalogue, quint16 version, const QString &instance);
    // A Component packet; true when it completed the introduction.
    bool takeComponent(const HostWire::ComponentPacket &component);
    // An Event packet's value becomes the object's last known value; the
    // object, or null for an object of no live component.
    const HostWire::ObjectState *takeEvent(const HostWire::EventPacket &event);
    // The object's latest event while no wait has matched it and it is
    // still the last known value: a module sends events only for changes,
    // so it still tells the current value to a wait that starts later.
    bool untakenEvent(quint16 id, const QString &object, QByteArray *value) const;
    void markEventTaken(quint16 id, const QString &object);
    // A setting of the component was written: what its outputs told before
    // was read under the old setting (another port, another mode), so no
    // wait may take it any more.
    void settingWritten(quint16 id) { dropUntakenEvents(id); }

    void setAlias(const QString &alias, quint16 id) { m_aliases.insert(alias, id); }
    // A destroyed component goes, and its aliases with it.
    void forget(quint16 id);
    // Aliases whose component is not live: "left (#1)".
    QStringList staleAliases() const;
    // Live components the host created: all but the module's own objects.
    int createdCount() const;
    // This host's own: the Created answers it got, minus what it destroyed.
    void noteCreated(quint16 id) { m_createdHere.insert(id); }
    // Those of them that are live, by id.
    QList<quint16> createdLive() const;

    // What an answered request tells of the module's state.
    // A Created answer: the component is this host's, under its alias.
    void takeCreated(quint16 id, const QString &alias);
    // An Ok to a write of the value: the object now holds the bytes. True
    // when a live object took them (they fit its kind).
    bool takeWritten(quint16 id, const QString &object, const QByteArray &bytes);
    // A Value answer: the value read is the object's last known one.
    void takeRead(const HostWire::ValuePacket &value);

    // Finds the component that a command names: an alias, an id (3 or #3),
    // "module" for the module's own objects, or the instance name of a live
    // component. An id that is not live is still found.
    bool resolveComponent(const QString &ref, quint16 *id, QString *error) const;
    bool objectKind(quint16 id, const QString &object, quint8 *kind) const;
    QString aliasOf(quint16 id) const;
    const CatalogueClass *classOf(quint16 id) const;
    HostWire::ObjectState *liveObject(quint16 id, const QString &object);
    const HostWire::ObjectState *liveObject(quint16 id, const QString &object) const;
    // "no class 'Ev3Motor'; did you mean 'Ev3MotorControl'?"
    QString noClass(const QString &name) const;
    // Whether a live component has the object; false, with the closest
    // names, when it has not. True for a component that is not live.
    // 'label' names the component in the message.
    bool knownObject(quint16 id, const QString &object, const QString &label, QString *error) const;

    // A port that the component shares with other live components.
    struct SharedPort
    {
        QString port;
        QList<quint16> holders; // by id, the component among them
    };
    // With an object, only the port that object decides.
    QList<SharedPort> sharedPorts(quint16 id, const QString &object) const;

private:
    void dropUntakenEvents(quint16 id);

    QString m_name;
    QString m_instance;
    quint16 m_version = 0;
    QPointer<ModuleConnection> m_connection;
    Catalogue m_catalogue;
    PortRules m_portRules;
    bool m_hello = false;
    bool m_ready = false;
    int m_introductionLeft = 0;
    QMap<quint16, HostWire::ComponentPacket> m_components;
    QMap<QString, quint16> m_aliases;
    QSet<quint16> m_createdHere;
    QHash<QPair<quint16, QString>, QByteArray> m_untakenEvents;
};
