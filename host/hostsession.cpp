/*
 * Runs the commands of ev3-host one at a time against the connected module and keeps the host's
 * picture of that module: its catalogue, its live components and the aliases given to them. Lines
 * wait in m_queue; runNext parses one and run starts it, and it either ends at once or leaves a
 * Pending state that a packet, the timer or a disconnect resolves. Command results go through
 * succeed or fail to end(), which clears the wait, prints the result and schedules the next line.
 * Packets update the component table whether or not a command waits for them. When input has
 * ended, the queue is empty and nothing runs, finished() is emitted once with the exit code.
 */
#include "hostsession.h"

#include "moduleserver.h"
#include "output.h"
#include "report.h"
#include "suggest.h"

#include <QJsonArray>

using namespace HostProtocol;

namespace {

QString frameHex(const QByteArray &frame)
{
    // Length, type and payload apart, as the protocol page writes packets.
    return QStringLiteral("%1 %2 %3")
        .arg(TypedValue::hex(frame.left(LengthSize)), TypedValue::hex(frame.mid(LengthSize, 1)),
             TypedValue::hex(frame.mid(LengthSize + 1)))
        .trimmed();
}

// A class id as a person writes it: decimal, or hexadecimal after 0x.
bool parseClassId(const QString &text, quint32 *classId)
{
    bool ok = false;
    // "0x1F" gives 31, while "1F" without the prefix is no number, so the caller can treat it as a
    // class name.
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        *classId = text.mid(2).toUInt(&ok, 16);
    else
        *classId = text.toUInt(&ok, 10);
    return ok;
}

// Only a count of exactly 1 takes the singular: "0 live components", "1 live component".
QString plural(int count, const char *one, const char *many)
{
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
}

} // namespace

HostSession::HostSession(ModuleServer *server, Output *output, Mode mode, QObject *parent)
    : QObject(parent)
    , m_server(server)
    , m_out(output)
    , m_mode(mode)
{
    // One timer serves every kind of wait, since only one command runs at a time; m_pending tells
    // timedOut what the deadline was for.
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &HostSession::timedOut);
    connect(server, &ModuleServer::moduleConnected, this, &HostSession::moduleConnected);
    connect(server, &ModuleServer::moduleDisconnected, this, &HostSession::moduleDisconnected);
    connect(server, &ModuleServer::packetReceived, this, &HostSession::packetReceived);
    connect(server, &ModuleServer::streamFault, this, &HostSession::streamFault);
}

void HostSession::addLine(const QString &line)
{
    // Lines after the end of input are dropped. That also covers lines still arriving after quit
    // or after a script stopped at a failure, as both set m_inputEnded.
    if (m_finished || m_inputEnded)
        return;
    m_queue.append(line);
    scheduleNext();
}

void HostSession::endInput()
{
    m_inputEnded = true;
    // Does nothing while a command runs; end() schedules again afterwards, and runNext then finds
    // the queue empty and finishes.
    scheduleNext();
}

void HostSession::interrupt(const QString &signalName)
{
    if (m_finished)
        return;
    m_out->print(QStringLiteral("stopped"), {{QStringLiteral("signal"), signalName}},
                 QStringLiteral("stopped by %1").arg(signalName));
    // Commands that will now not run count as a failure in a script, so it exits with 1. With an
    // empty queue and no command running, the exit code depends only on earlier failures.
    if (m_mode == Mode::Script && !m_queue.isEmpty())
        m_anyFailed = true;
    // The queue is emptied before fail(), so the step that end() schedules finds no further
    // command and finishes the session.
    m_queue.clear();
    m_inputEnded = true;
    if (m_running)
        fail(QStringLiteral("interrupted by %1").arg(signalName));
    else
        maybeFinish();
}

// ---- module side -----------------------------------------------------------

void HostSession::moduleConnected(const QString &peer)
{
    // A new connection has to introduce itself afresh. The old components stay in the table until
    // its Hello arrives.
    m_hello = false;
    m_ready = false;
    m_out->print(QStringLiteral("connected"), {{QStringLiteral("peer"), peer}},
                 QStringLiteral("module connected from %1").arg(peer));
}

void HostSession::moduleDisconnected(const QString &reason)
{
    m_hello = false;
    m_ready = false;
    m_out->print(QStringLiteral("disconnected"), {{QStringLiteral("reason"), reason}},
                 QStringLiteral("module disconnected: %1; listening for it again").arg(reason));
    // An answer can no longer come, so the command fails now instead of at its timeout. Waits for
    // an event or a module and sleeps go on, so a script can sit through a reconnect.
    if (m_pending == Pending::Answer || m_pending == Pending::CreatedComponent)
        fail(QStringLiteral("the module disconnected before it answered"));
}

void HostSession::streamFault(const QString &message)
{
    warn(message);
}

void HostSession::warn(const QString &message)
{
    m_out->print(QStringLiteral("warning"), {{QStringLiteral("message"), message}},
                 QStringLiteral("warning: ") + message);
}

void HostSession::malformed(quint8 type, const QString &reason)
{
    warn(QStringLiteral("malformed %1 packet from the module (%2); dropped")
             .arg(packetTypeName(type), reason));
}

void HostSession::packetReceived(const Packet &packet)
{
    if (m_trace) {
        // The packet holds only type and payload, so the frame is built again to show the length
        // field as well.
        const QByteArray bytes = frame(packet.type, packet.payload);
        m_out->print(QStringLiteral("received"),
                     {{QStringLiteral("packet"), packetTypeName(packet.type)},
                      {QStringLiteral("hex"), TypedValue::hex(bytes)}},
                     QStringLiteral("<- %1 %2").arg(packetTypeName(packet.type), frameHex(bytes)));
    }
    switch (packet.type) {
    case Hello:
        handleHello(packet.payload);
        return;
    case Component:
        handleComponent(packet.payload);
        return;
    case Event:
        handleEvent(packet.payload);
        return;
    case Ok:
        handleOk(packet.payload);
        return;
    case Created:
        handleCreated(packet.payload);
        return;
    case Value:
        handleValue(packet.payload);
        return;
    case Error:
        handleError(packet.payload);
        return;
    }
    // Reached by unknown types and also by the host's own request types, such as Write, coming
    // from the wrong side. The size adds 1 for the type byte, to agree with the packet's length
    // field.
    warn(QStringLiteral("packet of type %1 (%2 bytes) is not one a module sends; dropped")
             .arg(packetTypeName(packet.type))
             .arg(packet.payload.size() + 1));
}

void HostSession::handleHello(const QByteArray &payload)
{
    HelloPacket hello;
    QString error;
    Catalogue catalogue;
    // Both steps fill locals, so a malformed Hello leaves the current catalogue, components and
    // state untouched.
    if (!decodeHello(payload, &hello, &error) || !catalogue.parse(hello.catalogue, &error)) {
        malformed(Hello, error);
        return;
    }
    // A different version is only a warning; the introduction is taken as usual. The catalogue's
    // own number is compared only when the packet's version is the expected one, which avoids two
    // warnings about one mismatch.
    if (hello.version != Version)
        warn(QStringLiteral("the module speaks protocol version %1; this host speaks %2")
                 .arg(hello.version)
                 .arg(Version));
    else if (catalogue.protocol() != hello.version)
        warn(QStringLiteral("the catalogue says protocol %1, the Hello packet %2")
                 .arg(catalogue.protocol())
                 .arg(hello.version));

    m_catalogue = catalogue;
    m_portRules = PortRules::forModule(catalogue.module());
    m_hello = true;
    m_ready = false;
    // The introduction lists every live component anew.
    m_components.clear();
    // The number of Component packets that belong to the introduction. handleComponent counts it
    // down, and m_ready stays false until it gets to 0.
    m_introductionLeft = catalogue.live();
    m_out->print(QStringLiteral("hello"),
                 {{QStringLiteral("version"), hello.version},
                  {QStringLiteral("module"), catalogue.module()},
                  {QStringLiteral("live"), catalogue.live()},
                  {QStringLiteral("catalogue"), catalogue.json()}},
                 Report::catalogueText(catalogue));
    // With no live components there is no Component packet to trigger the end of the introduction,
    // so it ends here.
    if (m_introductionLeft == 0)
        introductionComplete();
}

// Marks the module as usable for requests and ends a running wait-module. Aliases are kept from
// earlier connections, so those whose id did not come back are listed for the user, not removed.
void HostSession::introductionComplete()
{
    m_ready = true;
    QJsonObject aliases;
    QStringList stale;
    for (auto it = m_aliases.constBegin(); it != m_aliases.constEnd(); ++it) {
        aliases.insert(it.key(), it.value());
        if (!m_components.contains(it.value()))
            stale << QStringLiteral("%1 (#%2)").arg(it.key()).arg(it.value());
    }
    QString text = QStringLiteral("module %1 ready: %2")
                       .arg(m_catalogue.module(),
                            plural(m_components.size(), "live component", "live components"));
    if (!stale.isEmpty())
        text += QStringLiteral("; aliases without a live component: ") + stale.join(", ");
    m_out->print(QStringLiteral("ready"),
                 {{QStringLiteral("module"), m_catalogue.module()},
                  {QStringLiteral("live"), m_components.size()},
                  {QStringLiteral("aliases"), aliases}},
                 text);
    if (m_pending == Pending::Module)
        succeed({{QStringLiteral("module"), m_catalogue.module()}},
                QStringLiteral("module %1 is here").arg(m_catalogue.module()));
}

void HostSession::handleComponent(const QByteArray &payload)
{
    ComponentPacket component;
    QString error;
    if (!decodeComponent(payload, &component, &error)) {
        malformed(Component, error);
        return;
    }
    const quint16 id = component.componentId;
    // Replaces any earlier entry for the id, so a repeated Component packet refreshes the whole
    // object list.
    m_components.insert(id, component);
    m_out->print(QStringLiteral("component"),
                 Report::componentJson(component, aliasOf(id), classOf(id)),
                 Report::componentText(component, label(id), classOf(id)));
    // The count is touched only during an introduction, as the tests before it stop the
    // evaluation. With live = 2, the first packet leaves 1 and the second leaves 0 and completes
    // it.
    if (m_hello && !m_ready && --m_introductionLeft <= 0)
        introductionComplete();
    // The second half of a create: handleCreated has set m_targetId and this state. A Component
    // packet that arrives before its Created answer is stored but does not end the command.
    if (m_pending == Pending::CreatedComponent && id == m_targetId) {
        const CatalogueClass *cls = classOf(id);
        // The class id is turned into a double because QJsonValue has no constructor for quint32;
        // a double holds every 32-bit value exactly. Tags are handled the same way below.
        QJsonObject fields{{QStringLiteral("component"), id},
                           {QStringLiteral("classId"), double(component.classId)}};
        // The class can be missing from the catalogue, because runCreate lets unknown ids through;
        // the text then shows the number instead.
        if (cls)
            fields.insert(QStringLiteral("class"), cls->name);
        if (!m_command.alias.isEmpty())
            fields.insert(QStringLiteral("alias"), m_command.alias);
        QString text = QStringLiteral("created component %1 (%2)")
                           .arg(id)
                           .arg(cls ? cls->name : QString::number(component.classId));
        if (!m_command.alias.isEmpty())
            text += QStringLiteral(" as ") + m_command.alias;
        // Comes after the insert, since the port claims are read from m_components, and before
        // succeed, so the warning is printed ahead of the result.
        warnSharedPorts(id, QString());
        succeed(fields, text);
    }
}

void HostSession::handleEvent(const QByteArray &payload)
{
    EventPacket event;
    QString error;
    if (!decodeEvent(payload, &event, &error)) {
        malformed(Event, error);
        return;
    }
    const quint16 id = event.componentId;
    ObjectState *object = liveObject(id, event.object);
    // Stored even when events are not watched, so that components and wait-value see the latest
    // value.
    if (object)
        object->value = event.value;
    if (m_watch) {
        QJsonObject fields{{QStringLiteral("component"), id},
                           {QStringLiteral("object"), event.object},
                           {QStringLiteral("hex"), TypedValue::hex(event.value)}};
        const QString alias = aliasOf(id);
        if (!alias.isEmpty())
            fields.insert(QStringLiteral("alias"), alias);
        QString shown = TypedValue::hex(event.value);
        // Without a live object the kind is unknown, so the event is shown as hex only.
        if (object) {
            const TypedValue::Type type = Report::displayType(object->kind);
            const QJsonValue value = TypedValue::toJson(type, event.value);
            if (!value.isNull())
                fields.insert(QStringLiteral("value"), value);
            shown = TypedValue::display(type, event.value);
        }
        m_out->print(QStringLiteral("event"), fields,
                     QStringLiteral("event %1 %2 = %3").arg(label(id), event.object, shown));
    }
    // Runs last, so a watched event is printed before the result of the wait it satisfies. It is
    // called for components that are not in the table too, as a wait may name a bare id.
    checkWait(id, event.object, event.value, true);
}

bool HostSession::answersRequest(quint32 tag, const QString &packetName)
{
    // The tag ties an answer to the request now waiting. If request 7 timed out and request 8 is
    // waiting, a late answer with tag 7 is reported and ignored and cannot end the wrong command.
    // m_tag is not 0 while a request waits, so an answer with tag 0 does not match either.
    if (m_pending == Pending::Answer && tag == m_tag)
        return true;
    warn(QStringLiteral("%1 answer with tag %2 belongs to no waiting request; ignored")
             .arg(packetName)
             .arg(tag));
    return false;
}

void HostSession::handleOk(const QByteArray &payload)
{
    OkPacket ok;
    QString error;
    if (!decodeOk(payload, &ok, &error)) {
        malformed(Ok, error);
        return;
    }
    m_out->print(QStringLiteral("ok"), {{QStringLiteral("tag"), double(ok.tag)}}, QString());
    if (!answersRequest(ok.tag, QStringLiteral("Ok")))
        return;
    switch (m_command.kind) {
    case Command::Destroy: {
        const quint16 id = m_targetId;
        // The label is taken before the aliases go; afterwards it would be "#7" where the user
        // knows the component by its alias.
        const QString was = label(id);
        m_components.remove(id);
        // Goes through the whole table, because several aliases can hold one id: an alias left
        // from an earlier connection may point to an id the module has since given out again.
        for (auto it = m_aliases.begin(); it != m_aliases.end();) {
            if (it.value() == id)
                it = m_aliases.erase(it);
            else
                ++it;
        }
        succeed({{QStringLiteral("component"), id}},
                QStringLiteral("destroyed component %1 (%2)").arg(id).arg(was));
        return;
    }
    case Command::Set:
        if (m_command.selector == SelectValue) {
            // What the module now holds, for 'components' and 'wait-value'.
            ObjectState *object = liveObject(m_targetId, m_command.object);
            // An Ok carries no value, so the bytes that runSet sent are stored. Raw bytes may have
            // any length, and those that do not fit the object's kind are left out, so the table
            // keeps its last value.
            if (object && fitsKind(object->kind, m_bytes)) {
                object->value = m_bytes;
                // After the store, because the claims are worked out from the stored values.
                warnSharedPorts(m_targetId, m_command.object);
            }
        }
        succeed({{QStringLiteral("component"), m_targetId},
                 {QStringLiteral("object"), m_command.object},
                 {QStringLiteral("selector"), selectorName(m_command.selector)},
                 {QStringLiteral("hex"), TypedValue::hex(m_bytes)}},
                QStringLiteral("set %1 %2%3 = %4")
                    .arg(label(m_targetId), m_command.object,
                         m_command.selector == SelectValue
                             ? QString()
                             : QLatin1Char(':') + selectorName(m_command.selector),
                         m_command.value));
        return;
    case Command::Ping: {
        // Whole milliseconds since runPing started the clock, so a faster answer shows as 0.
        const qint64 ms = m_sentAt.elapsed();
        succeed({{QStringLiteral("ms"), double(ms)}},
                QStringLiteral("ping answered in %1 ms").arg(ms));
        return;
    }
    default:
        // Only create and get arrive here, as the other commands that send a request have their
        // own case above. Both need an answer that carries data.
        fail(QStringLiteral("the module answered Ok where a %1 answer was due")
                 .arg(m_command.kind == Command::Create ? QStringLiteral("Created")
                                                        : QStringLiteral("Value")));
        return;
    }
}

void HostSession::handleCreated(const QByteArray &payload)
{
    CreatedPacket created;
    QString error;
    if (!decodeCreated(payload, &created, &error)) {
        malformed(Created, error);
        return;
    }
    m_out->print(QStringLiteral("created"),
                 {{QStringLiteral("tag"), double(created.tag)},
                  {QStringLiteral("component"), created.componentId},
                  {QStringLiteral("classId"), double(created.classId)}},
                 QString());
    if (!answersRequest(created.tag, QStringLiteral("Created")))
        return;
    if (m_command.kind != Command::Create) {
        fail(QStringLiteral("the module answered Created to a request that creates nothing"));
        return;
    }
    // The component lives from here on, whatever else goes wrong.
    if (!m_command.alias.isEmpty())
        m_aliases.insert(m_command.alias, created.componentId);
    // Only a warning: the component exists under the id just received, and the alias is already
    // registered so that later commands can reach it.
    if (created.classId != m_classId)
        warn(QStringLiteral("the module created a component of class %1; %2 was asked for")
                 .arg(created.classId)
                 .arg(m_classId));
    m_targetId = created.componentId;
    // The timer is not started again, so Created and Component share one deadline. With 5000 ms, a
    // Created after 4000 ms leaves 1000 ms for the Component packet.
    m_pending = Pending::CreatedComponent;
}

void HostSession::handleValue(const QByteArray &payload)
{
    ValuePacket value;
    QString error;
    if (!decodeValue(payload, &value, &error)) {
        malformed(Value, error);
        return;
    }
    QJsonObject fields{{QStringLiteral("component"), value.componentId},
                       {QStringLiteral("selector"), selectorName(value.selector)},
                       {QStringLiteral("set"), value.set},
                       {QStringLiteral("object"), value.object},
                       {QStringLiteral("hex"), TypedValue::hex(value.bytes)}};
    // m_waitType belongs to the current command, so the bytes are read as that type only when this
    // packet answers the running get. Another Value packet is printed as hex alone.
    const bool mine
        = m_pending == Pending::Answer && value.tag == m_tag && m_command.kind == Command::Get;
    if (mine && m_waitType != TypedValue::Type::Hex) {
        const QJsonValue v = TypedValue::toJson(m_waitType, value.bytes);
        if (!v.isNull())
            fields.insert(QStringLiteral("value"), v);
    }
    // The tag goes into the packet's own record; the command result reuses fields without it.
    QJsonObject packetFields = fields;
    packetFields.insert(QStringLiteral("tag"), double(value.tag));
    m_out->print(QStringLiteral("value"), packetFields, QString());
    if (!answersRequest(value.tag, QStringLiteral("Value")))
        return;
    if (m_command.kind != Command::Get) {
        fail(QStringLiteral("the module answered Value to a request that reads nothing"));
        return;
    }
    // A matching tag is not enough: the answer must also name the component, selector and object
    // that were asked for, or a wrong value would be stored and reported as the right one.
    if (value.componentId != m_targetId || value.selector != m_command.selector
        || value.object != m_command.object) {
        fail(QStringLiteral("the Value answer is for component %1, %2:%3, not the one asked for")
                 .arg(value.componentId)
                 .arg(value.object, selectorName(value.selector)),
             fields);
        return;
    }
    // ObjectState keeps only the current value, so answers for min, max and the other selectors
    // are not stored.
    if (value.selector == SelectValue) {
        if (ObjectState *object = liveObject(value.componentId, value.object))
            object->value = value.bytes;
    }
    QString text
        = QStringLiteral("%1 %2%3 = %4")
              .arg(label(value.componentId), value.object,
                   value.selector == SelectValue ? QString()
                                                 : QLatin1Char(':') + selectorName(value.selector),
                   TypedValue::display(m_waitType, value.bytes));
    // The command still succeeds when the module says the item is not set; the note tells this
    // apart from a real value that looks the same.
    if (!value.set)
        text += QStringLiteral(" (not set)");
    succeed(fields, text);
}

void HostSession::handleError(const QByteArray &payload)
{
    ErrorPacket answer;
    QString error;
    if (!decodeError(payload, &answer, &error)) {
        malformed(Error, error);
        return;
    }
    const QJsonObject fields{{QStringLiteral("code"), answer.code},
                             {QStringLiteral("text"), answer.text}};
    QJsonObject packetFields = fields;
    packetFields.insert(QStringLiteral("tag"), double(answer.tag));
    m_out->print(QStringLiteral("error"), packetFields, QString());
    // Any kind of request can be answered by an Error, so the command kind is not checked. The
    // code and text go into the warning too, as an Error whose tag matches nothing would otherwise
    // lose its reason there.
    if (!answersRequest(answer.tag,
                        QStringLiteral("Error (%1: %2)").arg(answer.code).arg(answer.text)))
        return;
    fail(QStringLiteral("the module answered error %1: %2").arg(answer.code).arg(answer.text),
         fields);
}

// ---- command side ----------------------------------------------------------

void HostSession::scheduleNext()
{
    // At most one step is outstanding, so several calls in one pass of the event loop start only
    // one command. While a command runs, its end() does the scheduling.
    if (m_scheduled || m_running || m_finished)
        return;
    m_scheduled = true;
    // From the event loop, so that a long script never recurses and the
    // packets that came meanwhile are taken first.
    QTimer::singleShot(0, this, [this] {
        m_scheduled = false;
        runNext();
    });
}

void HostSession::runNext()
{
    if (m_running || m_finished)
        return;
    // Blank lines and comments are passed over without a result; the loop returns after the first
    // real command, whose end schedules the next step.
    while (!m_queue.isEmpty()) {
        Command command;
        QString error;
        const bool parsed = parseCommand(m_queue.takeFirst(), &command, &error);
        if (parsed && command.kind == Command::None)
            continue;
        // A line that did not parse goes through run() as well, because that records the line and
        // sets m_running; without it end() would return early and the error would be lost. The
        // kind has to be None in that case for run() to do no more than this.
        run(command);
        if (!parsed)
            fail(error);
        return;
    }
    maybeFinish();
}

void HostSession::run(const Command &command)
{
    m_command = command;
    // Set before the dispatch, since many commands call succeed or fail straight away and end()
    // ignores a call when nothing runs.
    m_running = true;
    m_out->print(QStringLiteral("command"), {{QStringLiteral("command"), command.line}},
                 m_mode == Mode::Script ? QStringLiteral("> ") + command.line : QString());
    switch (command.kind) {
    case Command::None:
        // A line that did not parse: the caller fails it.
        return;
    case Command::Help:
        succeed({{QStringLiteral("help"), commandHelp()}}, commandHelp().trimmed());
        return;
    case Command::Classes:
        runClasses();
        return;
    case Command::Components:
        runComponents();
        return;
    case Command::Create:
        runCreate();
        return;
    case Command::Destroy:
        runDestroy();
        return;
    case Command::Set:
        runSet();
        return;
    case Command::Get:
        runGet();
        return;
    case Command::Wait:
    case Command::WaitValue:
        runWait();
        return;
    case Command::WaitModule:
        runWaitModule();
        return;
    case Command::Watch:
        m_watch = command.on;
        succeed({{QStringLiteral("watch"), m_watch}},
                m_watch ? QStringLiteral("watching events")
                        : QStringLiteral("not watching events"));
        return;
    case Command::Ping:
        runPing();
        return;
    case Command::Sleep:
        // The one wait whose timeout means success; see timedOut.
        awaitWith(Pending::Sleep, command.timeoutMs);
        return;
    case Command::Echo:
        succeed({{QStringLiteral("text"), command.text}}, command.text);
        return;
    case Command::Quit:
        // Drops the remaining lines before succeed, so the step scheduled by end() finds nothing
        // left and finishes. In a script an earlier failure still decides the exit code.
        m_queue.clear();
        m_inputEnded = true;
        succeed({}, QString());
        return;
    }
}

void HostSession::runClasses()
{
    // Needs a catalogue but no connection, so the classes of the last module can still be listed
    // after it has gone.
    if (m_catalogue.module().isEmpty()) {
        fail(QStringLiteral("no module has introduced itself yet (try wait-module)"));
        return;
    }
    const QJsonArray all = m_catalogue.json().value(QLatin1String("components")).toArray();
    if (m_command.target.isEmpty()) {
        succeed(
            {{QStringLiteral("module"), m_catalogue.module()}, {QStringLiteral("classes"), all}},
            Report::catalogueText(m_catalogue));
        return;
    }
    const CatalogueClass *cls = m_catalogue.findClass(m_command.target);
    quint32 classId = 0;
    // The name is tried before the number here, while runCreate reads a number first.
    if (!cls && parseClassId(m_command.target, &classId))
        cls = m_catalogue.findClass(classId);
    if (!cls) {
        fail(noClass(m_command.target));
        return;
    }
    QJsonArray one;
    for (const QJsonValue &c : all) {
        // Read as a double because QJsonValue::toInt gives its default for numbers beyond the int
        // range, which would miss ids above 2147483647.
        if (quint32(c.toObject().value(QLatin1String("classId")).toDouble()) == cls->classId)
            one.append(c);
    }
    succeed({{QStringLiteral("module"), m_catalogue.module()}, {QStringLiteral("classes"), one}},
            Report::classText(*cls).mid(2));
}

void HostSession::runComponents()
{
    QList<quint16> ids;
    if (m_command.target.isEmpty()) {
        ids = m_components.keys();
    } else {
        quint16 id = 0;
        QString error;
        if (!resolveComponent(m_command.target, &id, &error)) {
            fail(error);
            return;
        }
        // resolveComponent accepts any id from 0 to 65535 and aliases whose component is gone, so
        // being live is checked separately.
        if (!m_components.contains(id)) {
            fail(QStringLiteral("component %1 is not live").arg(label(id)));
            return;
        }
        ids << id;
    }
    QJsonArray list;
    QStringList lines;
    for (quint16 id : qAsConst(ids)) {
        // operator[] would add an empty component for a missing id; each id here is either a key
        // of the table or was checked above.
        const ComponentPacket &c = m_components[id];
        list.append(Report::componentJson(c, aliasOf(id), classOf(id)));
        lines << Report::componentText(c, label(id), classOf(id));
    }
    if (lines.isEmpty())
        lines << QStringLiteral("no live components");
    if (!m_server->isConnected())
        lines << QStringLiteral("(no module connected: the values are the last ones it sent)");
    succeed({{QStringLiteral("components"), list},
             {QStringLiteral("connected"), m_server->isConnected()}},
            lines.join(QLatin1Char('\n')));
}

// On failure this has already ended the command, so the caller must return without calling fail
// itself. Both tests are needed: during the introduction a module is connected, but the component
// table is still incomplete.
bool HostSession::requireModule()
{
    if (!m_server->isConnected()) {
        fail(QStringLiteral("no module is connected (try wait-module)"));
        return false;
    }
    if (!m_ready) {
        fail(QStringLiteral("the module has not finished its introduction (try wait-module)"));
        return false;
    }
    return true;
}

void HostSession::runCreate()
{
    if (!requireModule())
        return;
    quint32 classId = 0;
    const CatalogueClass *cls = nullptr;
    if (parseClassId(m_command.target, &classId)) {
        // An id the catalogue lacks still goes out: the module's answer is the test.
        cls = m_catalogue.findClass(classId);
    } else {
        cls = m_catalogue.findClass(m_command.target);
        if (!cls) {
            fail(noClass(m_command.target));
            return;
        }
        classId = cls->classId;
    }
    const QString &alias = m_command.alias;
    // An alias may be taken again once its old component is no longer live; handleCreated then
    // overwrites the entry.
    if (!alias.isEmpty() && m_aliases.contains(alias)
        && m_components.contains(m_aliases.value(alias))) {
        fail(QStringLiteral("alias '%1' already names live component %2")
                 .arg(alias)
                 .arg(m_aliases.value(alias)));
        return;
    }
    // The flag separates an explicitly given name, which may be empty, from no name at all; only
    // the latter falls back to the alias.
    const QString instanceName = m_command.hasInstanceName ? m_command.instanceName : alias;
    const quint32 tag = takeTag();
    const QByteArray request = encodeCreate(tag, classId, instanceName);
    if (request.isEmpty()) {
        fail(QStringLiteral("the instance name does not fit in one packet"));
        return;
    }
    // Kept for handleCreated, which compares it with the class the module reports.
    m_classId = classId;
    sendRequest(request, tag);
}

void HostSession::runDestroy()
{
    if (!requireModule())
        return;
    QString error;
    // There is no check that the component is live, so a plain id unknown to the host still goes
    // out and the module decides.
    if (!resolveComponent(m_command.target, &m_targetId, &error)) {
        fail(error);
        return;
    }
    const quint32 tag = takeTag();
    // Not checked for an empty frame, unlike the other requests with names in them: tag and id
    // always fit in a packet.
    sendRequest(encodeDestroy(tag, m_targetId), tag);
}

void HostSession::runSet()
{
    if (!requireModule())
        return;
    QString error;
    if (!resolveComponent(m_command.target, &m_targetId, &error)) {
        fail(error);
        return;
    }
    // Raw bytes go out as they are, to any object: that is how a module's
    // own checks are tested.
    const bool raw = m_command.hasType && m_command.type == TypedValue::Type::Hex;
    if (!raw && !knownObject(m_targetId, m_command.object, &error)) {
        fail(error);
        return;
    }
    // A type given with "as" wins. Otherwise typeFor derives one from the object's kind and the
    // selector, as the text selectors need not share the type of the value.
    TypedValue::Type type = m_command.type;
    quint8 kind = 0;
    // The result is not needed: when the object is unknown, kind stays 0, which is none of the
    // Kind values, and typeFor is left to decide.
    objectKind(m_targetId, m_command.object, &kind);
    if (!m_command.hasType && !TypedValue::typeFor(kind, m_command.selector, &type)) {
        fail(QStringLiteral("the kind of %1 %2 is not known; give a type with 'as <type>'")
                 .arg(label(m_targetId), m_command.object));
        return;
    }
    // The encoded bytes stay in m_bytes until the Ok arrives, when handleOk stores and prints
    // them.
    if (!TypedValue::encode(type, m_command.value, &m_bytes, &error)) {
        fail(error);
        return;
    }
    // Bounds apply to the value itself, not to min, max or other selectors, and not to raw bytes.
    // Without a catalogue entry for the object there is nothing to check against, and the write
    // goes out.
    if (!raw && m_command.selector == SelectValue) {
        const CatalogueClass *cls = classOf(m_targetId);
        const CatalogueObject *object = cls ? cls->object(m_command.object) : nullptr;
        if (object && !object->withinBounds(type, m_bytes, m_command.value, &error)) {
            fail(error);
            return;
        }
    }
    const quint32 tag = takeTag();
    const QByteArray request
        = encodeWrite(tag, m_targetId, m_command.selector, m_command.object, m_bytes);
    if (request.isEmpty()) {
        fail(QStringLiteral("the object name is longer than 255 bytes or the value does not "
                            "fit in one packet"));
        return;
    }
    sendRequest(request, tag);
}

void HostSession::runGet()
{
    if (!requireModule())
        return;
    QString error;
    if (!resolveComponent(m_command.target, &m_targetId, &error)) {
        fail(error);
        return;
    }
    const bool raw = m_command.hasType && m_command.type == TypedValue::Type::Hex;
    if (!raw && !knownObject(m_targetId, m_command.object, &error)) {
        fail(error);
        return;
    }
    m_waitType = m_command.type;
    quint8 kind = 0;
    objectKind(m_targetId, m_command.object, &kind);
    // Unlike a set, a get can do without a known type, because the bytes can always be shown as
    // hex.
    if (!m_command.hasType && !TypedValue::typeFor(kind, m_command.selector, &m_waitType))
        m_waitType = TypedValue::Type::Hex;
    const quint32 tag = takeTag();
    const QByteArray request = encodeRead(tag, m_targetId, m_command.selector, m_command.object);
    if (request.isEmpty()) {
        fail(QStringLiteral("the object name is longer than 255 bytes"));
        return;
    }
    sendRequest(request, tag);
}

// Does not call requireModule, so a wait can start while the module is away, as long as the
// component resolves: by id, by alias or by the name of a component still in the table.
void HostSession::runWait()
{
    QString error;
    if (!resolveComponent(m_command.target, &m_targetId, &error)) {
        fail(error);
        return;
    }
    const bool raw = m_command.hasType && m_command.type == TypedValue::Type::Hex;
    if (!raw && !knownObject(m_targetId, m_command.object, &error)) {
        fail(error);
        return;
    }
    m_waitType = m_command.type;
    quint8 kind = 0;
    objectKind(m_targetId, m_command.object, &kind);
    if (!m_command.hasType && !TypedValue::typeFor(kind, SelectValue, &m_waitType)) {
        // Without a comparison any event will do and the type only affects the display, so hex is
        // enough. With one, the literal could not be encoded.
        if (m_command.op != TypedValue::Compare::Any) {
            fail(QStringLiteral("the kind of %1 %2 is not known; give a type with 'as <type>'")
                     .arg(label(m_targetId), m_command.object));
            return;
        }
        m_waitType = TypedValue::Type::Hex;
    }
    // A literal that can never match is a mistake in the script, not a timeout.
    if (m_command.op != TypedValue::Compare::Any) {
        // The encoded bytes are thrown away; the call only checks that the literal fits the type.
        QByteArray expected;
        if (!TypedValue::encode(m_waitType, m_command.value, &expected, &error)) {
            fail(error);
            return;
        }
        // Less-than and similar comparisons have no meaning for text and raw bytes, so they fail
        // here before the wait begins.
        const bool ordered = m_command.op != TypedValue::Compare::Equal
            && m_command.op != TypedValue::Compare::NotEqual;
        if (ordered
            && (m_waitType == TypedValue::Type::Text || m_waitType == TypedValue::Type::Hex)) {
            fail(QStringLiteral("%1 values compare only with == and !=")
                     .arg(TypedValue::typeName(m_waitType)));
            return;
        }
    }
    // Has to come before the check below, since checkWait does nothing unless the state is
    // Pending::Event.
    awaitWith(Pending::Event, m_command.timeoutMs);
    if (m_command.kind == Command::WaitValue) {
        const ObjectState *object = liveObject(m_targetId, m_command.object);
        // An empty stored value is tried only when the object is readable; otherwise it is passed
        // over and the wait goes on to the next event.
        if (object && (!object->value.isEmpty() || (object->flags & FlagReadable)))
            checkWait(m_targetId, m_command.object, object->value, false);
    }
}

// Ends the running wait if the value satisfies it. fromEvent tells a value from a new event apart
// from one that was already stored, both in the text and in the "event" field. Once it succeeds,
// end() clears the state, so a following event cannot match a second time.
void HostSession::checkWait(quint16 componentId, const QString &object, const QByteArray &value,
                            bool fromEvent)
{
    if (m_pending != Pending::Event || componentId != m_targetId || object != m_command.object)
        return;
    bool result = false;
    QString error;
    // Bytes that do not fit the type never match; the wait goes on.
    if (!TypedValue::matches(m_waitType, value, m_command.op, m_command.value, &result, &error)
        || !result)
        return;
    QJsonObject fields{{QStringLiteral("component"), componentId},
                       {QStringLiteral("object"), object},
                       {QStringLiteral("hex"), TypedValue::hex(value)},
                       {QStringLiteral("event"), fromEvent}};
    const QJsonValue v = TypedValue::toJson(m_waitType, value);
    // For the hex type a "value" would only repeat the "hex" field.
    if (!v.isNull() && m_waitType != TypedValue::Type::Hex)
        fields.insert(QStringLiteral("value"), v);
    QString text
        = QStringLiteral("%1 %2 %3 = %4")
              .arg(fromEvent ? QStringLiteral("matched:") : QStringLiteral("matched at once:"),
                   label(componentId), object, TypedValue::display(m_waitType, value));
    if (m_command.op != TypedValue::Compare::Any)
        text += QStringLiteral(" (%1 %2)")
                    .arg(TypedValue::compareName(m_command.op), m_command.value);
    succeed(fields, text);
}

void HostSession::runWaitModule()
{
    // If this is not yet true, introductionComplete ends the wait, not the connection itself, so
    // the commands after wait-module find the component table filled.
    if (m_ready && m_server->isConnected()) {
        succeed({{QStringLiteral("module"), m_catalogue.module()}},
                QStringLiteral("module %1 is here").arg(m_catalogue.module()));
        return;
    }
    awaitWith(Pending::Module, m_command.timeoutMs);
}

void HostSession::runPing()
{
    if (!requireModule())
        return;
    const quint32 tag = takeTag();
    // Started right before the send so that the resolving and encoding before it are not counted.
    m_sentAt.start();
    sendRequest(encodePing(tag), tag);
}

quint32 HostSession::takeTag()
{
    // Tag 0 is the module's for requests too short to hold one.
    if (m_nextTag == 0)
        m_nextTag = 1;
    // After 4294967295 the counter wraps to 0, which the next call turns into 1. A tag is used up
    // even if the request is then not sent, so numbers may be skipped.
    return m_nextTag++;
}

// The request must not be empty, because the trace reads the type byte behind the length field;
// callers whose fields might not fit check this first. On a failed write the command has already
// ended when this returns.
bool HostSession::sendRequest(const QByteArray &request, quint32 tag)
{
    if (m_trace) {
        const quint8 type = quint8(request.at(LengthSize));
        m_out->print(QStringLiteral("sent"),
                     {{QStringLiteral("packet"), packetTypeName(type)},
                      {QStringLiteral("hex"), TypedValue::hex(request)}},
                     QStringLiteral("-> %1 %2").arg(packetTypeName(type), frameHex(request)));
    }
    if (!m_server->send(request)) {
        fail(QStringLiteral("could not write to the module"));
        return false;
    }
    // The tag and the state together let answersRequest accept the reply; -1 selects the default
    // timeout.
    m_tag = tag;
    awaitWith(Pending::Answer, -1);
    return true;
}

void HostSession::awaitWith(Pending pending, int timeoutMs)
{
    m_pending = pending;
    // Starting the timer again replaces a running deadline. A timeout of 0 is a real value and
    // fires on the next pass of the event loop; only negative values mean the default.
    m_timer.start(timeoutMs >= 0 ? timeoutMs : m_defaultTimeoutMs);
}

void HostSession::timedOut()
{
    // The interval stays readable after a single shot has fired, so the message gives the time
    // actually used, be it the default or the command's own.
    const int ms = m_timer.interval();
    switch (m_pending) {
    case Pending::Nothing:
        return;
    case Pending::Answer:
        fail(QStringLiteral("no answer from the module within %1 ms").arg(ms));
        return;
    case Pending::CreatedComponent:
        fail(QStringLiteral("the module sent no Component packet for component %1 within %2 ms")
                 .arg(m_targetId)
                 .arg(ms));
        return;
    case Pending::Event: {
        QString what = m_command.object;
        if (m_command.op != TypedValue::Compare::Any)
            what += QStringLiteral(" %1 %2").arg(TypedValue::compareName(m_command.op),
                                                 m_command.value);
        fail(QStringLiteral("no %1 of %2 %3 within %4 ms")
                 .arg(m_command.kind == Command::WaitValue ? QStringLiteral("value")
                                                           : QStringLiteral("event"),
                      label(m_targetId), what)
                 .arg(ms));
        return;
    }
    case Pending::Module:
        fail(QStringLiteral("no module introduced itself within %1 ms").arg(ms));
        return;
    // The time running out is what a sleep waits for, so it succeeds.
    case Pending::Sleep:
        succeed({{QStringLiteral("ms"), ms}}, QString());
        return;
    }
}

void HostSession::succeed(QJsonObject fields, const QString &text)
{
    end(true, fields, text);
}

void HostSession::fail(const QString &reason, QJsonObject fields)
{
    // Callers can pass fields of their own, such as an error code or the received value, which
    // then stand next to the reason in the result.
    fields.insert(QStringLiteral("error"), reason);
    end(false, fields, QStringLiteral("error: ") + reason);
}

// The single exit of a command. The wait is cleared first and m_running is reset before
// scheduleNext, which would otherwise refuse to schedule and the queue would stand still.
void HostSession::end(bool ok, QJsonObject fields, const QString &text)
{
    if (!m_running)
        return;
    m_timer.stop();
    m_pending = Pending::Nothing;
    m_tag = 0;
    m_running = false;
    fields.insert(QStringLiteral("command"), m_command.line);
    fields.insert(QStringLiteral("ok"), ok);
    m_out->print(QStringLiteral("result"), fields, text);
    if (!ok) {
        m_anyFailed = true;
        // Stops a script at its first failure by dropping the rest and closing the input.
        // Interactive sessions and --keep-going carry on with the next line.
        if (m_mode == Mode::Script && !m_keepGoing) {
            m_queue.clear();
            m_inputEnded = true;
        }
    }
    scheduleNext();
}

void HostSession::maybeFinish()
{
    // In interactive mode an empty queue alone is not the end, as more lines may come. Failed
    // commands change the exit code only for a script.
    if (m_inputEnded && m_queue.isEmpty() && !m_running)
        finish(m_mode == Mode::Script && m_anyFailed ? 1 : 0);
}

void HostSession::finish(int exitCode)
{
    if (m_finished)
        return;
    // Set before the signal, so a slot that calls back into addLine or interrupt finds the session
    // closed.
    m_finished = true;
    m_timer.stop();
    emit finished(exitCode);
}

// ---- names -----------------------------------------------------------------

bool HostSession::resolveComponent(const QString &ref, quint16 *id, QString *error) const
{
    // The order is alias, id, instance name. An alias "12" therefore hides component 12 for the
    // reference "12", but "#12" still gets to it.
    const auto alias = m_aliases.constFind(ref);
    if (alias != m_aliases.constEnd()) {
        *id = alias.value();
        return true;
    }
    bool numeric = false;
    const uint number = (ref.startsWith(QLatin1Char('#')) ? ref.mid(1) : ref).toUInt(&numeric);
    // A number is accepted without looking at the live components; callers that need a live one
    // check for themselves. 70000 is refused here because it would not fit in the 16-bit id.
    if (numeric) {
        if (number > 0xFFFF) {
            *error = QStringLiteral("component ids run from 0 to 65535, not %1").arg(number);
            return false;
        }
        *id = quint16(number);
        return true;
    }
    // Stored values are raw bytes, so the reference is turned into UTF-8 once and compared with
    // the value of the object called "name".
    const QByteArray name = ref.toUtf8();
    QList<quint16> found;
    for (auto it = m_components.constBegin(); it != m_components.constEnd(); ++it) {
        for (const ObjectState &o : it.value().objects) {
            if (o.name == QLatin1String("name") && o.value == name)
                found << it.key();
        }
    }
    if (found.size() == 1) {
        *id = found.constFirst();
        return true;
    }
    // Instance names need not be unique. Picking one of several would act on a component the user
    // may not have meant, so the ids are listed instead.
    if (found.size() > 1) {
        QStringList ids;
        for (quint16 f : qAsConst(found))
            ids << QString::number(f);
        *error = QStringLiteral("'%1' is the instance name of components %2; use an id")
                     .arg(ref, ids.join(QStringLiteral(", ")));
        return false;
    }
    *error = QStringLiteral("no component '%1': not an alias, a component id or the instance "
                            "name of a live component")
                 .arg(ref);
    // Both aliases and instance names are offered as corrections, since either would have been
    // accepted.
    QStringList names = m_aliases.keys();
    for (const ComponentPacket &c : m_components) {
        for (const ObjectState &o : c.objects) {
            if (o.name == QLatin1String("name") && !o.value.isEmpty())
                names << QString::fromUtf8(o.value);
        }
    }
    const QString hint = Suggest::didYouMean(Suggest::closest(ref, names));
    if (!hint.isEmpty())
        *error += QStringLiteral("; ") + hint;
    return false;
}

// Gives the most helpful of three answers: a close name if there is one, a note that the catalogue
// is empty, or the full list of classes.
QString HostSession::noClass(const QString &name) const
{
    const QStringList names = m_catalogue.classNames();
    const QString hint = Suggest::didYouMean(Suggest::closest(name, names));
    if (!hint.isEmpty())
        return QStringLiteral("no class '%1'; %2").arg(name, hint);
    if (names.isEmpty())
        return QStringLiteral("no class '%1': the catalogue of %2 is empty")
            .arg(name, m_catalogue.module());
    return QStringLiteral("no class '%1'; the classes are %2").arg(name, Suggest::joinAnd(names));
}

bool HostSession::knownObject(quint16 id, const QString &object, QString *error) const
{
    // Only a live component's objects are known; a request to another id
    // still goes out, to see the module's answer.
    const auto c = m_components.constFind(id);
    if (c == m_components.constEnd())
        return true;
    QStringList names;
    for (const ObjectState &o : c.value().objects)
        names << o.name;
    const CatalogueClass *cls = classOf(id);
    if (cls) {
        // Adds the objects that the catalogue lists for the class but the Component packet did
        // not, so they can be addressed too.
        for (const QString &name : cls->objectNames()) {
            if (!names.contains(name))
                names << name;
        }
    }
    if (names.contains(object))
        return true;
    *error = QStringLiteral("no object '%1' in component %2 (%3)")
                 .arg(object, label(id),
                      cls ? cls->name : QStringLiteral("class %1").arg(c.value().classId));
    const QString hint = Suggest::didYouMean(Suggest::closest(object, names));
    if (!hint.isEmpty())
        *error += QStringLiteral("; ") + hint;
    return false;
}

// Guards the component table against bytes of the wrong size: one byte for a bool, four for the
// numeric kinds, any length for text. An unknown kind fits nothing.
bool HostSession::fitsKind(quint8 kind, const QByteArray &bytes)
{
    switch (kind) {
    case KindBool:
        return bytes.size() == 1;
    case KindInt:
    case KindUInt:
    case KindFloat:
        return bytes.size() == 4;
    case KindText:
        return true;
    }
    return false;
}

// Reports each port that the component shares with another. An empty object means every claim, as
// after a create; after a set only the object just written is considered, and only if it has a say
// in the port.
void HostSession::warnSharedPorts(quint16 id, const QString &object)
{
    if (m_portRules.isEmpty() || (!object.isEmpty() && !m_portRules.decides(object)))
        return;
    const auto self = m_components.constFind(id);
    if (self == m_components.constEnd())
        return;
    for (const PortRules::Claim &claim : m_portRules.claims(self.value().objects)) {
        if (!object.isEmpty() && claim.object != object)
            continue;
        QList<quint16> holders;
        for (auto it = m_components.constBegin(); it != m_components.constEnd(); ++it) {
            for (const PortRules::Claim &other : m_portRules.claims(it.value().objects)) {
                if (other.port == claim.port) {
                    holders << it.key();
                    // One hit is enough; without the break a component claiming the same port
                    // through two objects would count as two holders.
                    break;
                }
            }
        }
        // The component itself is among the holders, since the loop covers the whole table, so a
        // conflict needs at least two.
        if (holders.size() < 2)
            continue;
        QStringList labels;
        QJsonArray ids;
        for (quint16 holder : qAsConst(holders)) {
            labels << label(holder);
            ids.append(holder);
        }
        const QString message
            = QStringLiteral("%1 are %2 on %3")
                  .arg(Suggest::joinAnd(labels),
                       holders.size() == 2 ? QStringLiteral("both") : QStringLiteral("all"),
                       claim.port);
        // Not a "warning": those say the module sent something wrong.
        m_out->print(QStringLiteral("shared-port"),
                     {{QStringLiteral("message"), message},
                      {QStringLiteral("port"), claim.port},
                      {QStringLiteral("components"), ids}},
                     QStringLiteral("warning: ") + message);
    }
}

// Prefers the kind the module reported for the live object and falls back to the catalogue. *kind
// is written only on success, so callers set a default first.
bool HostSession::objectKind(quint16 id, const QString &object, quint8 *kind) const
{
    const auto c = m_components.constFind(id);
    if (c == m_components.constEnd())
        return false;
    for (const ObjectState &o : c.value().objects) {
        if (o.name == object) {
            *kind = o.kind;
            return true;
        }
    }
    if (const CatalogueClass *cls = classOf(id)) {
        if (const CatalogueObject *o = cls->object(object)) {
            *kind = o->kind;
            return true;
        }
    }
    return false;
}

QString HostSession::aliasOf(quint16 id) const
{
    // If several aliases share the id, the first in the map's order is used.
    for (auto it = m_aliases.constBegin(); it != m_aliases.constEnd(); ++it) {
        if (it.value() == id)
            return it.key();
    }
    return QString();
}

// The name for messages: the alias if there is one, otherwise "#7", a form that resolveComponent
// also takes as input.
QString HostSession::label(quint16 id) const
{
    const QString alias = aliasOf(id);
    return alias.isEmpty() ? QStringLiteral("#%1").arg(id) : alias;
}

// Null when the component is not live, as its class is then unknown, or when the catalogue has no
// such class; callers have to handle both.
const CatalogueClass *HostSession::classOf(quint16 id) const
{
    const auto c = m_components.constFind(id);
    if (c == m_components.constEnd())
        return nullptr;
    return m_catalogue.findClass(c.value().classId);
}

// Points into m_components, so the result is for use at once: a later insert, remove or clear
// there can leave it dangling.
ObjectState *HostSession::liveObject(quint16 id, const QString &object)
{
    auto c = m_components.find(id);
    if (c == m_components.end())
        return nullptr;
    for (ObjectState &o : c.value().objects) {
        if (o.name == object)
            return &o;
    }
    return nullptr;
}
