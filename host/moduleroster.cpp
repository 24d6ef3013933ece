/*
 * Ties each open connection to the mirror of the module behind it, and turns incoming packets into
 * mirror updates, printed lines and signals. A connection enters with no mirror; its Hello goes to
 * handleHello(), which finds or makes one through bind(), and the Component packets that follow
 * complete the introduction. When a Hello names an instance whose other connection is still open,
 * the newcomer is held while that one is pinged: an answer refuses the newcomer, a timeout or a
 * close admits it. These paths share m_connections and m_probes, and closing a connection can
 * change both before close() returns.
 */
#include "moduleroster.h"

#include "moduleconnection.h"
#include "modulemirror.h"
#include "moduleserver.h"
#include "output.h"
#include "report.h"

#include <QJsonArray>
#include <QPointer>
#include <QTimer>
#include <QUuid>
#include <QtEndian>

using namespace HostWire;

namespace {

QString plural(int count, const char *one, const char *many)
{
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
}

} // namespace

ModuleRoster::ModuleRoster(ModuleServer *server, Output *output, QObject *parent)
    : QObject(parent)
    , m_out(output)
{
    connect(server, &ModuleServer::connectionOpened, this, &ModuleRoster::connectionOpened);
    connect(server, &ModuleServer::connectionRefused, this, &ModuleRoster::connectionRefused);
}

ModuleRoster::~ModuleRoster()
{
    // The connections belong to the server, which may outlive the roster.
    for (auto it = m_connections.constBegin(); it != m_connections.constEnd(); ++it)
        it.key()->disconnect(this);
}

QList<ModuleMirror *> ModuleRoster::mirrors() const
{
    QList<ModuleMirror *> list;
    for (const auto &mirror : m_mirrors)
        list << mirror.get();
    return list;
}

ModuleMirror *ModuleRoster::find(const QString &name) const
{
    for (const auto &mirror : m_mirrors) {
        if (mirror->name() == name)
            return mirror.get();
    }
    return nullptr;
}

QList<ModuleMirror *> ModuleRoster::connected() const
{
    QList<ModuleMirror *> list;
    for (const auto &mirror : m_mirrors) {
        if (mirror->isConnected())
            list << mirror.get();
    }
    return list;
}

int ModuleRoster::readyCount() const
{
    int count = 0;
    for (const auto &mirror : m_mirrors) {
        if (mirror->isReady())
            ++count;
    }
    return count;
}

int ModuleRoster::unintroducedCount() const
{
    int count = 0;
    for (auto it = m_connections.constBegin(); it != m_connections.constEnd(); ++it) {
        // A connection maps to null until bind() gives it a mirror, so null also covers a newcomer
        // whose first Hello is waiting on a probe.
        if (!it.value())
            ++count;
    }
    return count;
}

// An alias goes before the id. When manySeen() holds, alias "left" in m2 becomes "m2.left" and
// component 3 without an alias "m2.#3"; otherwise they are "left" and "#3". Only from version 2 on
// is the module's own component shown as "module".
QString ModuleRoster::label(const ModuleMirror *mirror, quint16 id) const
{
    QString name = mirror->aliasOf(id);
    if (name.isEmpty())
        name = id == ModuleComponentId && mirror->version() >= 2 ? QStringLiteral("module")
                                                                 : QStringLiteral("#%1").arg(id);
    return manySeen() ? mirror->name() + QLatin1Char('.') + name : name;
}

QString ModuleRoster::moduleWord(const ModuleMirror *mirror) const
{
    if (mirror && manySeen())
        return QStringLiteral("module ") + mirror->name();
    return QStringLiteral("the module");
}

void ModuleRoster::warn(const QString &message, const ModuleMirror *mirror)
{
    QJsonObject fields{{QStringLiteral("message"), message}};
    if (mirror)
        fields.insert(QStringLiteral("module"), mirror->name());
    m_out->print(QStringLiteral("warning"), fields, QStringLiteral("warning: ") + message);
}

void ModuleRoster::malformed(quint8 type, const QString &reason, const ModuleMirror *mirror)
{
    warn(QStringLiteral("malformed %1 packet from %2 (%3); dropped")
             .arg(packetTypeName(type), moduleWord(mirror), reason),
         mirror);
}

void ModuleRoster::connectionOpened(ModuleConnection *connection)
{
    // Entered before the signals are connected, so each handler finds the connection, with a null
    // mirror until its Hello is taken.
    m_connections.insert(connection, nullptr);
    connect(connection, &ModuleConnection::packetReceived, this,
            [this, connection](const Packet &packet) { packetReceived(connection, packet); });
    connect(connection, &ModuleConnection::streamFault, this,
            [this, connection](const QString &message) {
                warn(message, m_connections.value(connection));
            });
    connect(connection, &ModuleConnection::closed, this,
            [this, connection](const QString &reason) { connectionClosed(connection, reason); });
    m_out->print(QStringLiteral("connected"), {{QStringLiteral("peer"), connection->peer()}},
                 QStringLiteral("module connected from %1").arg(connection->peer()));
}

void ModuleRoster::connectionRefused(const QString &peer)
{
    // A flood of connections gets a line a second, not one each.
    if (m_refusedLogged.isValid() && m_refusedLogged.elapsed() < RefusedLineInterval) {
        // The first refusal finds the timer not started and is printed. If 4 more come within the
        // interval they are only counted, and the next one after it prints "4 more refused".
        ++m_refusedNotLogged;
        return;
    }
    QString text = QStringLiteral("refused a connection from %1: %2 modules are connected, the "
                                  "most ev3-host takes")
                       .arg(peer)
                       .arg(ModuleServer::MaxConnections);
    if (m_refusedNotLogged > 0)
        text += QStringLiteral(" (%1 more refused since the last such line)")
                    .arg(m_refusedNotLogged);
    m_out->print(QStringLiteral("refused"),
                 {{QStringLiteral("peer"), peer},
                  {QStringLiteral("limit"), ModuleServer::MaxConnections},
                  {QStringLiteral("more"), m_refusedNotLogged}},
                 text);
    m_refusedLogged.start();
    m_refusedNotLogged = 0;
}

void ModuleRoster::connectionClosed(ModuleConnection *connection, const QString &reason)
{
    // The closing connection may itself be a waiting newcomer; with its probe gone nothing will
    // admit it later.
    m_probes.remove(connection);
    ModuleMirror *mirror = m_connections.take(connection);
    connection->disconnect(this);
    QJsonObject fields{{QStringLiteral("reason"), reason}};
    if (mirror) {
        // Detached before the signal goes out, so receivers already see the module as not
        // connected; its mirror stays for a return.
        mirror->detach();
        fields.insert(QStringLiteral("module"), mirror->name());
    }
    const QString who = mirror && manySeen() ? QStringLiteral("module ") + mirror->name()
                                             : QStringLiteral("module");
    m_out->print(QStringLiteral("disconnected"), fields,
                 QStringLiteral("%1 disconnected: %2; listening for it again").arg(who, reason));
    if (mirror)
        Q_EMIT disconnected(mirror);
    // Newcomers that waited to learn whether this connection still answers.
    QList<ModuleConnection *> waiting;
    // The newcomers are collected first, because admitNewcomer() erases from m_probes and can
    // close further connections, which would upset this loop.
    for (auto it = m_probes.cbegin(); it != m_probes.cend(); ++it) {
        if (it.value().live == connection)
            waiting << it.key();
    }
    for (ModuleConnection *newcomer : qAsConst(waiting))
        admitNewcomer(newcomer);
}

// Asks the live connection for a sign of life before a second one with the same instance id may
// replace it. If the Ok comes, the newcomer is closed. If the timer runs out, the live connection
// is closed, and its closing, like one that happens by itself, admits the newcomer. If the
// newcomer leaves first, the probe is dropped.
void ModuleRoster::probe(ModuleConnection *newcomer, ModuleConnection *live,
                         const QByteArray &hello, const QString &instance)
{
    // The newcomer's introduction waits behind its Hello; its deadline is
    // met, the Hello came.
    newcomer->setHeld(true);
    newcomer->setIntroduced();
    // Nothing of the Hello has been applied yet, so its bytes are kept for admitNewcomer() to
    // handle again.
    Probe probe;
    probe.live = live;
    probe.hello = hello;
    probe.instance = instance;
    // Tags of their own, far from those of the commands, which count up from 1.
    probe.tag = 0xFFFF0000u | (m_nextProbeTag++ & 0xFFFFu);
    // The probe may end inside the timer's own timeout: the timer goes later.
    probe.timer = std::shared_ptr<QTimer>(new QTimer, [](QTimer *timer) {
        timer->stop();
        timer->deleteLater();
    });
    probe.timer->setSingleShot(true);
    connect(probe.timer.get(), &QTimer::timeout, this, [this, newcomer] {
        const auto it = m_probes.constFind(newcomer);
        if (it == m_probes.constEnd())
            return;
        // Closing it admits the newcomer (connectionClosed).
        it.value().live->close(
            QStringLiteral(
                "the module connected again, and this connection did not answer within %1 s; the "
                "new connection takes its place")
                .arg(ProbeTimeout / 1000));
    });
    // Stored before the Ping goes out, so that an answer or a close of either connection finds the
    // probe.
    m_probes.insert(newcomer, probe);
    probe.timer->start(ProbeTimeout);
    live->send(encodePing(probe.tag));
}

// Compares an Ok with the pending probes. True means that it answered a Ping of this roster and
// must not be passed on as the answer to a command.
bool ModuleRoster::takeProbeAnswer(ModuleConnection *connection, const QByteArray &payload)
{
    if (m_probes.isEmpty() || payload.size() != 4)
        return false;
    // The tag comes low byte first: 05 00 FF FF reads as 0xFFFF0005, a tag from the range of the
    // probes.
    const quint32 tag = qFromLittleEndian<quint32>(payload.constData());
    for (auto it = m_probes.begin(); it != m_probes.end(); ++it) {
        if (it.value().live != connection || it.value().tag != tag)
            continue;
        ModuleConnection *newcomer = it.key();
        // Copied and erased before the newcomer is closed: its closed() signal runs
        // connectionClosed(), which also changes m_probes, and the messages below still need the
        // instance id.
        const Probe probe = it.value();
        m_probes.erase(it);
        ModuleMirror *mirror = m_connections.value(connection);
        const QString name = mirror ? mirror->name() : QStringLiteral("a module");
        warn(QStringLiteral("a connection from %1 says Hello with the instance id %2, which is "
                            "%3's, connected from %4 and answering; the new connection is "
                            "refused")
                 .arg(newcomer->peer(), probe.instance, name, connection->peer()),
             mirror);
        newcomer->close(
            QStringLiteral("its instance id is that of module %1, which is connected and answers")
                .arg(name));
        return true;
    }
    return false;
}

void ModuleRoster::admitNewcomer(ModuleConnection *newcomer)
{
    const auto it = m_probes.find(newcomer);
    // The probe may be gone by now: connectionClosed() drops it when the newcomer itself closes.
    if (it == m_probes.end())
        return;
    const QByteArray hello = it.value().hello;
    m_probes.erase(it);
    // Receivers of the signals sent while the Hello is handled may delete the newcomer.
    QPointer<ModuleConnection> alive(newcomer);
    handleHello(newcomer, hello, true);
    // Released only after the Hello, so that the Component packets waiting behind it find a mirror
    // and are not dropped.
    if (alive)
        newcomer->setHeld(false);
}

void ModuleRoster::packetReceived(ModuleConnection *connection, const Packet &packet)
{
    ModuleMirror *mirror = m_connections.value(connection);
    if (m_trace) {
        // The packet arrives already taken apart, so the trace builds the frame again from type
        // and payload. This comes before the dispatch and so shows packets that are then dropped
        // too.
        const QByteArray bytes = frame(packet.type, packet.payload);
        QJsonObject fields{{QStringLiteral("packet"), packetTypeName(packet.type)},
                           {QStringLiteral("hex"), TypedValue::hex(bytes)}};
        if (mirror)
            fields.insert(QStringLiteral("module"), mirror->name());
        m_out->print(QStringLiteral("received"), fields,
                     QStringLiteral("<- %1%2 %3")
                         .arg(mirror && manySeen() ? mirror->name() + QLatin1Char(' ') : QString(),
                              packetTypeName(packet.type), Report::frameHex(bytes)));
    }
    switch (packet.type) {
    case Hello:
        handleHello(connection, packet.payload);
        return;
    case Component:
    case Event:
        if (!mirror) {
            warn(QStringLiteral("%1 packet from a module that has not said Hello; dropped")
                     .arg(packetTypeName(packet.type)));
            return;
        }
        if (packet.type == Component)
            handleComponent(mirror, packet.payload);
        else
            handleEvent(mirror, packet.payload);
        return;
    case Ok:
        if (takeProbeAnswer(connection, packet.payload))
            return;
        // The mirror is null when an answer comes before the Hello; receivers have to expect that.
        Q_EMIT answerReceived(mirror, packet);
        return;
    case Created:
    case Value:
    case Error:
        Q_EMIT answerReceived(mirror, packet);
        return;
    }
    warn(QStringLiteral("packet of type %1 (%2 bytes) is not one a module sends; dropped")
             .arg(packetTypeName(packet.type))
             .arg(packet.payload.size() + 1),
         mirror);
}

void ModuleRoster::handleHello(ModuleConnection *connection, const QByteArray &payload, bool probed)
{
    ModuleMirror *known = m_connections.value(connection);
    HelloPacket hello;
    QString error;
    Catalogue catalogue;
    // Both parts must decode before anything changes, so a malformed Hello leaves the connection
    // and its mirror as they were.
    if (!decodeHello(payload, &hello, &error) || !catalogue.parse(hello.catalogue, &error)) {
        malformed(HostWire::Hello, error, known);
        return;
    }
    quint16 version = hello.version;
    if (version < OldestVersion || version > Version) {
        warn(QStringLiteral("the module speaks protocol version %1, which this host does not "
                            "know (it speaks %2 to %3); going on as for version %3")
                 .arg(hello.version)
                 .arg(OldestVersion)
                 .arg(Version),
             known);
        // From here on the mirror and the catalogue text go by this adjusted version; the JSON
        // field still gives what the module sent.
        version = Version;
    } else if (catalogue.protocol() != hello.version) {
        warn(QStringLiteral("the catalogue says protocol %1, the Hello packet %2")
                 .arg(catalogue.protocol())
                 .arg(hello.version),
             known);
    }
    // Only a well-formed id can find a module again; anything else counts as none.
    QString instance = catalogue.instance();
    if (!instance.isEmpty() && QUuid::fromString(instance).isNull()) {
        warn(QStringLiteral("the module's instance id \"%1\" is not a UUID; it is taken as none")
                 .arg(instance.left(40)),
             known);
        instance.clear();
    }
    // The live connection of a module wins over one that only names it.
    if (!probed && !instance.isEmpty()) {
        // A module may say Hello again on its own connection; that needs no probe, hence the test
        // against 'connection'. After a probe, 'probed' keeps the replayed Hello from starting
        // another.
        for (const auto &m : m_mirrors) {
            ModuleConnection *live = m->connection();
            if (m->instance() == instance && live && live != connection && live->isOpen()) {
                probe(connection, live, payload, instance);
                return;
            }
        }
    }

    bool isNew = false;
    // attach() inside bind() clears the ready state, so introduce() has to come after it.
    ModuleMirror *mirror = bind(connection, instance, catalogue.module(), &isNew);
    const bool complete = mirror->introduce(catalogue, version, instance);

    QJsonObject fields{{QStringLiteral("version"), hello.version},
                       {QStringLiteral("module"), catalogue.module()},
                       {QStringLiteral("name"), mirror->name()},
                       {QStringLiteral("live"), catalogue.live()},
                       {QStringLiteral("catalogue"), catalogue.json()}};
    if (!instance.isEmpty())
        fields.insert(QStringLiteral("instance"), instance);
    QString text;
    if (manySeen()) {
        // A module among others is announced, so that nobody takes it for the one before.
        QStringList names;
        for (const ModuleMirror *m : connected())
            names << m->name();
        text
            = QStringLiteral("%1 is %2: %3 from %4%5; %6 connected (%7)")
                  .arg(mirror->name(),
                       isNew ? QStringLiteral("a new module") : QStringLiteral("back"),
                       catalogue.module(), connection->peer(),
                       instance.isEmpty() ? QString() : QStringLiteral(", instance ") + instance)
                  .arg(plural(names.size(), "module", "modules"), names.join(QStringLiteral(", ")));
        if (isNew)
            text += QStringLiteral("; name its components %1.<component>, or 'use %1'")
                        .arg(mirror->name());
        text += QLatin1Char('\n');
    }
    text += Report::catalogueText(catalogue, version, manySeen() ? mirror->name() : QString());
    m_out->print(QStringLiteral("hello"), fields, text);
    // Only a catalogue with no live component is complete here; otherwise the last Component
    // packet reports it from handleComponent(). This comes after the print, so that "hello"
    // precedes "ready".
    if (complete)
        introductionComplete(mirror);
}

// Gives back the mirror a Hello belongs to, attached to the connection. A repeated Hello with the
// same id keeps its mirror; otherwise a known module is looked for, and a new mirror is made when
// none fits. Only in that last case is isNew true.
ModuleMirror *ModuleRoster::bind(ModuleConnection *connection, const QString &instance,
                                 const QString &module, bool *isNew)
{
    *isNew = false;
    ModuleMirror *mirror = m_connections.value(connection);
    // A connection speaks for one module: a Hello with another id is another module.
    if (mirror && mirror->instance() != instance) {
        m_connections.insert(connection, nullptr);
        mirror->detach();
        Q_EMIT disconnected(mirror);
        mirror = nullptr;
    }
    if (mirror)
        return mirror;
    for (const auto &m : m_mirrors) {
        // With an id, the id alone decides, whatever the catalogue calls the module. Without one,
        // the mirror must be free, have no id either and bear the same catalogue name; so two
        // connected modules of the same name without ids get two mirrors.
        const bool same = instance.isEmpty()
            ? m->instance().isEmpty() && !m->isConnected() && m->catalogue().module() == module
            : m->instance() == instance;
        if (same) {
            mirror = m.get();
            break;
        }
    }
    if (mirror && mirror->connection() && mirror->connection() != connection) {
        // The module connected again before its old connection was seen to
        // close: the new one takes its place.
        mirror->connection()->close(
            QStringLiteral("the module connected again; its new connection takes the place of "
                           "this one"));
    }
    if (!mirror) {
        // Names follow the order of first arrival: with two mirrors the next is m3. No code here
        // takes a mirror out, so the count gives each name once, and the pointers in m_connections
        // stay good as the list grows because it holds owning pointers.
        m_mirrors.push_back(
            std::make_unique<ModuleMirror>(QStringLiteral("m%1").arg(m_mirrors.size() + 1)));
        mirror = m_mirrors.back().get();
        *isNew = true;
    }
    // Must follow the close above: connectionClosed() detaches the mirror from the old connection,
    // and would undo this attach.
    mirror->attach(connection);
    m_connections.insert(connection, mirror);
    connection->setIntroduced();
    return mirror;
}

void ModuleRoster::introductionComplete(ModuleMirror *mirror)
{
    const QString shown = manySeen()
        ? QStringLiteral("%1 (%2)").arg(mirror->catalogue().module(), mirror->name())
        : mirror->catalogue().module();
    QJsonObject aliases;
    for (auto it = mirror->aliases().constBegin(); it != mirror->aliases().constEnd(); ++it)
        aliases.insert(it.key(), it.value());
    QString text
        = QStringLiteral("module %1 ready: %2")
              .arg(shown, plural(mirror->createdCount(), "live component", "live components"));
    // Aliases can be judged only now that the introduction is complete; earlier, those of
    // components still to come would look stale.
    const QStringList stale = mirror->staleAliases();
    if (!stale.isEmpty())
        text += QStringLiteral("; aliases without a live component: ") + stale.join(", ");
    m_out->print(QStringLiteral("ready"),
                 {{QStringLiteral("module"), mirror->catalogue().module()},
                  {QStringLiteral("name"), mirror->name()},
                  {QStringLiteral("live"), mirror->createdCount()},
                  {QStringLiteral("aliases"), aliases}},
                 text);
    Q_EMIT introduced(mirror);
}

void ModuleRoster::handleComponent(ModuleMirror *mirror, const QByteArray &payload)
{
    ComponentPacket component;
    QString error;
    if (!decodeComponent(payload, &component, &error)) {
        malformed(HostWire::Component, error, mirror);
        return;
    }
    const quint16 id = component.componentId;
    // The mirror is updated before the printing, because classOf() looks the component up there.
    const bool complete = mirror->takeComponent(component);
    QJsonObject fields = Report::componentJson(component, mirror->aliasOf(id), mirror->classOf(id));
    fields.insert(QStringLiteral("module"), mirror->name());
    m_out->print(QStringLiteral("component"), fields,
                 Report::componentText(component, label(mirror, id), mirror->classOf(id)));
    // The last component of an introduction thus gives its own line, then "ready", and
    // componentReceived() comes after introduced().
    if (complete)
        introductionComplete(mirror);
    Q_EMIT componentReceived(mirror, id);
}

void ModuleRoster::handleEvent(ModuleMirror *mirror, const QByteArray &payload)
{
    EventPacket event;
    QString error;
    if (!decodeEvent(payload, &event, &error)) {
        malformed(HostWire::Event, error, mirror);
        return;
    }
    const quint16 id = event.componentId;
    const ObjectState *object = mirror->takeEvent(event);
    if (m_watch) {
        QJsonObject fields{{QStringLiteral("module"), mirror->name()},
                           {QStringLiteral("component"), id},
                           {QStringLiteral("object"), event.object},
                           {QStringLiteral("hex"), TypedValue::hex(event.value)}};
        const QString alias = mirror->aliasOf(id);
        if (!alias.isEmpty())
            fields.insert(QStringLiteral("alias"), alias);
        QString shown = TypedValue::hex(event.value);
        // An object of no live component has no known kind, so its value can be shown only as hex.
        // eventReceived() still goes out for it.
        if (object) {
            const TypedValue::Type type = Report::displayType(object->kind);
            const QJsonValue value = TypedValue::toJson(type, event.value);
            if (!value.isNull())
                fields.insert(QStringLiteral("value"), value);
            shown = TypedValue::display(type, event.value);
        }
        m_out->print(
            QStringLiteral("event"), fields,
            QStringLiteral("event %1 %2 = %3").arg(label(mirror, id), event.object, shown));
    }
    Q_EMIT eventReceived(mirror, id, event.object, event.value);
}
