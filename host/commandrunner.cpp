/*
 * Runs queued command lines one at a time and ends with an exit code. addLine queues a line,
 * scheduleNext defers to runNext, and run calls the verb's method, which either finishes at once
 * or sets m_pending through awaitWith. The roster's signals and the timer then complete the
 * waiting command. Each command ends through succeed or fail into end, which prints its result and
 * schedules the next. Once the input has ended and the queue is empty, finish lets Cleanup destroy
 * what is left before finished is emitted. m_command, m_target, m_targetId and m_tag belong to the
 * running command.
 */
#include "commandrunner.h"

#include "modulechooser.h"
#include "moduleconnection.h"
#include "modulemirror.h"
#include "moduleroster.h"
#include "output.h"
#include "report.h"

#include <QJsonArray>

using namespace HostWire;

namespace {

// A class id as a person writes it: decimal, or hexadecimal after 0x.
bool parseClassId(const QString &text, quint32 *classId)
{
    // toUInt reports text and values beyond 32 bits through ok, so "0x" alone and 4294967296 both
    // fail. 0xce006bb2 and 3456134066 give the same id.
    bool ok = false;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        *classId = text.mid(2).toUInt(&ok, 16);
    else
        *classId = text.toUInt(&ok, 10);
    return ok;
}

} // namespace

CommandRunner::CommandRunner(ModuleRoster *roster, Output *output, Mode mode, QObject *parent)
    : QObject(parent)
    , m_roster(roster)
    , m_out(output)
    , m_mode(mode)
    , m_chooser(roster)
    , m_cleanup(roster, output)
{
    // The second half of finish: it held back the exit code while the cleanup ran, and the code
    // goes out here once that is over.
    connect(&m_cleanup, &Cleanup::finished, this, [this] {
        m_cleaningUp = false;
        m_finished = true;
        Q_EMIT finished(m_exitCode);
    });
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &CommandRunner::timedOut);
    connect(roster, &ModuleRoster::introduced, this, &CommandRunner::moduleIntroduced);
    connect(roster, &ModuleRoster::disconnected, this, &CommandRunner::moduleDisconnected);
    connect(roster, &ModuleRoster::componentReceived, this, &CommandRunner::componentReceived);
    connect(roster, &ModuleRoster::eventReceived, this, &CommandRunner::eventReceived);
    connect(roster, &ModuleRoster::answerReceived, this, &CommandRunner::answerReceived);
}

// Lines that come after endInput, quit, an interrupt or a failure that stopped the script are
// dropped without a message, as each of these sets m_inputEnded.
void CommandRunner::addLine(const QString &line)
{
    if (m_finished || m_inputEnded)
        return;
    m_queue.append(line);
    scheduleNext();
}

// Does not end the runner itself: lines already queued still run, and runNext comes to maybeFinish
// when it finds the queue empty.
void CommandRunner::endInput()
{
    m_inputEnded = true;
    scheduleNext();
}

// The first call drops the queue and fails the running command, or finishes at once if none runs;
// both ways lead to the cleanup. A second call while the cleanup waits only cuts that wait short.
void CommandRunner::interrupt(const QString &signalName)
{
    if (m_finished)
        return;
    m_out->print(QStringLiteral("stopped"), {{QStringLiteral("signal"), signalName}},
                 QStringLiteral("stopped by %1").arg(signalName));
    if (m_cleaningUp) {
        // Asked twice: the answers are not waited for.
        m_cleanup.abandon();
        return;
    }
    // Lines that never got to run make a script count as failed, even if no command was running at
    // this moment. It must be tested before the queue is cleared.
    if (m_mode == Mode::Script && !m_queue.isEmpty())
        m_anyFailed = true;
    m_queue.clear();
    m_inputEnded = true;
    if (m_running)
        fail(QStringLiteral("interrupted by %1").arg(signalName));
    else
        maybeFinish();
}

// ---- what the modules say --------------------------------------------------

void CommandRunner::moduleIntroduced(ModuleMirror *mirror)
{
    // Also called directly by runWaitModule for a module that is already there, so both cases give
    // the same result. Without a wait for modules pending, the signal is ignored.
    if (m_pending == Pending::Module) {
        QJsonObject fields = moduleFields(mirror);
        succeed(fields,
                QStringLiteral("module %1 is here")
                    .arg(m_roster->manySeen() ? QStringLiteral("%1 (%2)").arg(
                             mirror->catalogue().module(), mirror->name())
                                              : mirror->catalogue().module()));
    } else if (m_pending == Pending::Modules && m_roster->readyCount() >= m_command.count) {
        reportModules();
    }
}

void CommandRunner::moduleDisconnected(ModuleMirror *mirror)
{
    if (m_cleaningUp)
        m_cleanup.moduleGone(mirror);
    // Cleanup was told about any module above; a command cares only about its own target. Only
    // waits for an answer or for a new component fail here: a wait for an event goes on until its
    // timeout.
    if (mirror != m_target)
        return;
    if (m_pending == Pending::Answer || m_pending == Pending::CreatedComponent)
        fail(
            QStringLiteral("%1 disconnected before it answered").arg(m_roster->moduleWord(mirror)));
}

void CommandRunner::componentReceived(ModuleMirror *mirror, quint16 id)
{
    // Component packets arrive for other reasons too; only the one with the id that handleCreated
    // stored completes the create command.
    if (m_pending != Pending::CreatedComponent || mirror != m_target || id != m_targetId)
        return;
    warnSharedPorts(mirror, id, QString());
    succeed(Report::created(*mirror, id, m_command.alias, m_roster->manySeen()));
}

void CommandRunner::eventReceived(ModuleMirror *mirror, quint16 id, const QString &object,
                                  const QByteArray &value)
{
    // Passed on whatever is running; checkWait itself drops an event that no wait is looking for.
    checkWait(mirror, id, object, value, true);
}

void CommandRunner::answerReceived(ModuleMirror *mirror, const Packet &packet)
{
    ModuleMirror::Answer answer;
    QString error;
    // A packet that cannot be decoded is reported but does not fail the running command, which
    // goes on waiting for a proper answer until its timeout.
    if (!ModuleMirror::decodeAnswer(packet, &answer, &error)) {
        m_roster->malformed(packet.type, error, mirror);
        return;
    }
    switch (answer.type) {
    case Ok:
        handleOk(mirror, answer.tag);
        return;
    case Created:
        handleCreated(mirror, answer.created);
        return;
    case Value:
        handleValue(mirror, answer.value);
        return;
    case Error:
        handleError(mirror, answer.error);
        return;
    }
}

// Tells whether an answer belongs to the request now open, by tag and by module, since a tag alone
// could come from another module. An answer that arrives after its command timed out fails here,
// because end has set m_tag back to 0, and it is only warned about. The callers then leave the
// running command as it is.
bool CommandRunner::answersRequest(ModuleMirror *mirror, quint32 tag, const QString &packetName)
{
    if (m_pending == Pending::Answer && tag == m_tag && mirror && mirror == m_target)
        return true;
    m_roster->warn(QStringLiteral("%1 answer with tag %2 belongs to no waiting request; ignored")
                       .arg(packetName)
                       .arg(tag),
                   mirror);
    return false;
}

QJsonObject CommandRunner::moduleFields(const ModuleMirror *mirror) const
{
    return {{QStringLiteral("module"), mirror->catalogue().module()},
            {QStringLiteral("name"), mirror->name()}};
}

void CommandRunner::handleOk(ModuleMirror *mirror, quint32 tag)
{
    m_out->print(QStringLiteral("ok"), Report::okJson(tag), QString());
    // The cleanup is asked first, as its tags are not in m_tag; an answer it does not know falls
    // through to the warning in answersRequest.
    if (m_cleaningUp && m_cleanup.takeAnswer(mirror, tag, true))
        return;
    if (!answersRequest(mirror, tag, QStringLiteral("Ok")))
        return;
    switch (m_command.kind) {
    case Command::Destroy: {
        const quint16 id = m_targetId;
        // The label is read before forget, which drops the component from the mirror; afterwards
        // its alias or name might not be found for the message.
        const QString was = label(id);
        mirror->forget(id);
        succeed({{QStringLiteral("module"), mirror->name()}, {QStringLiteral("component"), id}},
                QStringLiteral("destroyed component %1 (%2)").arg(id).arg(was));
        return;
    }
    case Command::Set:
        // What the module now holds, for 'components' and 'wait-value'.
        if (m_command.selector == SelectValue
            && mirror->takeWritten(m_targetId, m_command.object, m_bytes))
            warnSharedPorts(mirror, m_targetId, m_command.object);
        succeed({{QStringLiteral("module"), mirror->name()},
                 {QStringLiteral("component"), m_targetId},
                 {QStringLiteral("object"), m_command.object},
                 {QStringLiteral("selector"), selectorName(m_command.selector)},
                 {QStringLiteral("hex"), TypedValue::hex(m_bytes)}},
                Report::setText(label(m_targetId), m_command.object, m_command.selector,
                                m_command.value));
        return;
    case Command::Ping: {
        const qint64 ms = m_sentAt.elapsed();
        succeed({{QStringLiteral("module"), mirror->name()}, {QStringLiteral("ms"), double(ms)}},
                QStringLiteral("ping answered in %1 ms").arg(ms));
        return;
    }
    // Of the commands that send a request, only create and get reach this, and neither is complete
    // with a bare Ok.
    default:
        fail(QStringLiteral("%1 answered Ok where a %2 answer was due")
                 .arg(m_roster->moduleWord(mirror),
                      m_command.kind == Command::Create ? QStringLiteral("Created")
                                                        : QStringLiteral("Value")));
        return;
    }
}

void CommandRunner::handleCreated(ModuleMirror *mirror, const CreatedPacket &created)
{
    m_out->print(QStringLiteral("created"), Report::createdJson(created), QString());
    if (!answersRequest(mirror, created.tag, QStringLiteral("Created")))
        return;
    if (m_command.kind != Command::Create) {
        fail(QStringLiteral("%1 answered Created to a request that creates nothing")
                 .arg(m_roster->moduleWord(mirror)));
        return;
    }
    // The component lives from here on, whatever else goes wrong.
    mirror->takeCreated(created.componentId, m_command.alias);
    if (created.classId != m_classId)
        m_roster->warn(QStringLiteral("%1 created a component of class %2; %3 was asked for")
                           .arg(m_roster->moduleWord(mirror))
                           .arg(created.classId)
                           .arg(m_classId),
                       mirror);
    m_targetId = created.componentId;
    // The wait changes its kind, but the timer is not started again: one timeout covers both the
    // Created answer and the Component packet. With 2000 ms and a Created after 1500 ms, 500 ms
    // are left. componentReceived ends the wait.
    m_pending = Pending::CreatedComponent;
}

void CommandRunner::handleValue(ModuleMirror *mirror, const ValuePacket &value)
{
    // m_waitType was chosen for the running get, so it may only be used to read that get's own
    // answer; bytes of a stray Value are shown as hex.
    const bool mine = m_pending == Pending::Answer && value.tag == m_tag && mirror == m_target
        && m_command.kind == Command::Get;
    QJsonObject fields = Report::valueJson(value, mine ? m_waitType : TypedValue::Type::Hex);
    // The packet is printed with its tag, while the command's result is built from the fields
    // without it. The tag goes in as a double, which holds each 32-bit number exactly.
    QJsonObject packetFields = fields;
    packetFields.insert(QStringLiteral("tag"), double(value.tag));
    m_out->print(QStringLiteral("value"), packetFields, QString());
    if (!answersRequest(mirror, value.tag, QStringLiteral("Value")))
        return;
    if (m_command.kind != Command::Get) {
        fail(QStringLiteral("%1 answered Value to a request that reads nothing")
                 .arg(m_roster->moduleWord(mirror)));
        return;
    }
    fields.insert(QStringLiteral("module"), mirror->name());
    // The tag matched, but the content must match as well: component, selector and object are
    // compared before the mirror takes the value, so an answer about something else cannot change
    // what it holds.
    if (value.componentId != m_targetId || value.selector != m_command.selector
        || value.object != m_command.object) {
        fail(QStringLiteral("the Value answer is for component %1, %2:%3, not the one asked for")
                 .arg(value.componentId)
                 .arg(value.object, selectorName(value.selector)),
             fields);
        return;
    }
    mirror->takeRead(value);
    succeed(fields, Report::readText(label(value.componentId), value, m_waitType));
}

void CommandRunner::handleError(ModuleMirror *mirror, const ErrorPacket &answer)
{
    const QJsonObject fields = Report::errorJson(answer);
    QJsonObject packetFields = fields;
    packetFields.insert(QStringLiteral("tag"), double(answer.tag));
    m_out->print(QStringLiteral("error"), packetFields, QString());
    // An Error during the cleanup counts as a refusal there; it must not reach fail, since no
    // command is running any more.
    if (m_cleaningUp && m_cleanup.takeAnswer(mirror, answer.tag, false))
        return;
    if (!answersRequest(mirror, answer.tag,
                        QStringLiteral("Error (%1: %2)").arg(answer.code).arg(answer.text)))
        return;
    fail(QStringLiteral("%1 answered error %2: %3")
             .arg(m_roster->moduleWord(mirror))
             .arg(answer.code)
             .arg(answer.text),
         fields);
}

// ---- commands ----------------------------------------------------------------

void CommandRunner::scheduleNext()
{
    // Safe to call from several places: at most one call of runNext is outstanding, and none is
    // set up while a command runs, since end schedules again.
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

void CommandRunner::runNext()
{
    if (m_running || m_finished)
        return;
    // Blank lines and comments are passed over in one go, without output. The first real line is
    // started and the loop left; the rest waits for end.
    while (!m_queue.isEmpty()) {
        Command command;
        QString error;
        const bool parsed = parseCommand(m_queue.takeFirst(), &command, &error);
        if (parsed && command.kind == Command::None)
            continue;
        // run comes before fail even for a line that did not parse: it prints the line and sets
        // m_running, without which end would ignore the failure. The command's kind is None then,
        // so no verb starts.
        run(command);
        if (!parsed)
            fail(error);
        return;
    }
    maybeFinish();
}

void CommandRunner::run(const Command &command)
{
    m_command = command;
    m_running = true;
    // Cleared so that label and moduleDisconnected cannot use the module of the command before;
    // the verb's method sets it again if it needs one.
    m_target = nullptr;
    m_out->print(QStringLiteral("command"), {{QStringLiteral("command"), command.line}},
                 m_mode == Mode::Script ? QStringLiteral("> ") + command.line : QString());
    struct Verb
    {
        // Pairs a kind with the method that runs it. wait and wait-value share runWait, which
        // looks at the kind where they differ. A new kind needs an entry here: without one the
        // command would start and never end.
        Command::Kind kind;
        void (CommandRunner::*run)();
    };
    static const Verb verbs[] = {
        {Command::Help, &CommandRunner::runHelp},
        {Command::Classes, &CommandRunner::runClasses},
        {Command::Components, &CommandRunner::runComponents},
        {Command::Modules, &CommandRunner::runModules},
        {Command::Use, &CommandRunner::runUse},
        {Command::Create, &CommandRunner::runCreate},
        {Command::Destroy, &CommandRunner::runDestroy},
        {Command::Set, &CommandRunner::runSet},
        {Command::Get, &CommandRunner::runGet},
        {Command::Wait, &CommandRunner::runWait},
        {Command::WaitValue, &CommandRunner::runWait},
        {Command::WaitModule, &CommandRunner::runWaitModule},
        {Command::WaitModules, &CommandRunner::runWaitModules},
        {Command::Watch, &CommandRunner::runWatch},
        {Command::Ping, &CommandRunner::runPing},
        {Command::Sleep, &CommandRunner::runSleep},
        {Command::Echo, &CommandRunner::runEcho},
        {Command::Quit, &CommandRunner::runQuit},
    };
    // None has no verb: a line that did not parse, which the caller fails.
    for (const Verb &verb : verbs) {
        if (verb.kind == command.kind) {
            (this->*verb.run)();
            return;
        }
    }
}

void CommandRunner::runHelp()
{
    succeed({{QStringLiteral("help"), commandHelp()}}, commandHelp().trimmed());
}

void CommandRunner::runWatch()
{
    m_roster->setWatch(m_command.on);
    succeed({{QStringLiteral("watch"), m_command.on}},
            m_command.on ? QStringLiteral("watching events")
                         : QStringLiteral("not watching events"));
}

void CommandRunner::runSleep()
{
    // The timer running out is the success here; timedOut turns it into one. The parser has made
    // sure a duration is given, so the default timeout is never used.
    awaitWith(Pending::Sleep, m_command.timeoutMs);
}

void CommandRunner::runEcho()
{
    succeed({{QStringLiteral("text"), m_command.text}}, m_command.text);
}

void CommandRunner::runQuit()
{
    // Nothing finishes here directly: with the queue empty and the input ended, the runNext that
    // end schedules arrives at maybeFinish.
    m_queue.clear();
    m_inputEnded = true;
    succeed({}, QString());
}

void CommandRunner::runClasses()
{
    ModuleMirror *mirror = nullptr;
    QString className;
    QString error;
    if (m_roster->mirrors().isEmpty()) {
        fail(QStringLiteral("no module has introduced itself yet (try wait-module)"));
        return;
    }
    if (isModuleName(m_command.target)) {
        // "classes m2": the whole catalogue of m2.
        if (!m_chooser.split(m_command.target + QLatin1Char('.'), &mirror, &className, &error)) {
            fail(error);
            return;
        }
    } else if (m_command.target.isEmpty()) {
        if (!m_chooser.choose(&mirror, &error)) {
            fail(error);
            return;
        }
    } else if (!m_chooser.split(m_command.target, &mirror, &className, &error)) {
        fail(error);
        return;
    }
    const Catalogue &catalogue = mirror->catalogue();
    if (!mirror->hasCatalogue()) {
        fail(QStringLiteral("no module has introduced itself yet (try wait-module)"));
        return;
    }
    QJsonObject fields{{QStringLiteral("module"), catalogue.module()},
                       {QStringLiteral("name"), mirror->name()}};
    const QJsonArray all = catalogue.json().value(QLatin1String("components")).toArray();
    if (className.isEmpty()) {
        fields.insert(QStringLiteral("classes"), all);
        succeed(fields,
                Report::catalogueText(catalogue, mirror->version(),
                                      m_roster->manySeen() ? mirror->name() : QString()));
        return;
    }
    // The name is tried first and a number second, so both "classes Ev3MotorControl" and "classes
    // 0xce006bb2" work.
    const CatalogueClass *cls = catalogue.findClass(className);
    quint32 classId = 0;
    if (!cls && parseClassId(className, &classId))
        cls = catalogue.findClass(classId);
    if (!cls) {
        fail(mirror->noClass(className));
        return;
    }
    QJsonArray one;
    for (const QJsonValue &c : all) {
        // The JSON list is filtered by id so that the result for one class has the same shape as
        // the full list. JSON numbers are doubles, hence the cast back to 32 bits before
        // comparing.
        if (quint32(c.toObject().value(QLatin1String("classId")).toDouble()) == cls->classId)
            one.append(c);
    }
    fields.insert(QStringLiteral("classes"), one);
    succeed(fields, Report::classText(*cls).mid(2));
}

void CommandRunner::runComponents()
{
    QList<ModuleMirror *> mirrors;
    QList<quint16> only;
    QString error;
    if (!m_command.target.isEmpty()) {
        if (!resolveTarget(m_command.target, &error)) {
            fail(error);
            return;
        }
        // A plain id can be resolved without a live component behind it, so this is checked
        // separately.
        if (!m_target->components().contains(m_targetId)) {
            fail(QStringLiteral("component %1 is not live").arg(label(m_targetId)));
            return;
        }
        mirrors << m_target;
        only << m_targetId;
    } else if (m_chooser.used() || m_roster->mirrors().size() <= 1) {
        ModuleMirror *mirror = nullptr;
        // Not being able to choose a module is no failure for this command: the report is made
        // from an empty list.
        if (m_chooser.choose(&mirror, &error))
            mirrors << mirror;
    } else {
        // An overview: every module's components.
        mirrors = m_roster->mirrors();
    }
    succeed(Report::components(mirrors, only, *m_roster));
}

void CommandRunner::runModules()
{
    succeed(Report::modules(m_roster->mirrors(), m_chooser.used(), m_roster->unintroducedCount()));
}

void CommandRunner::runUse()
{
    if (m_command.target == QLatin1String("none")) {
        m_chooser.use(nullptr);
        succeed({{QStringLiteral("use"), QJsonValue()}},
                QStringLiteral("commands without a module name go to the one module connected"));
        return;
    }
    // find is asked only for words shaped like m1 or m2; anything else, such as an alias, goes
    // straight to the message that there is no such module.
    ModuleMirror *mirror
        = isModuleName(m_command.target) ? m_roster->find(m_command.target) : nullptr;
    if (!mirror) {
        fail(m_chooser.noModule(m_command.target));
        return;
    }
    m_chooser.use(mirror);
    succeed({{QStringLiteral("use"), mirror->name()}},
            QStringLiteral("commands without a module name go to %1").arg(mirror->name()));
}

// Called before a request is built. It fails the command itself and returns false, so callers just
// return. The message depends on how many modules have been seen: with several it names the
// module, with one it speaks of the module only.
bool CommandRunner::requireModule(ModuleMirror *mirror)
{
    const bool many = m_roster->manySeen();
    if (!mirror->isConnected()) {
        if (!many && m_roster->unintroducedCount() > 0)
            fail(QStringLiteral("the module has not finished its introduction (try wait-module)"));
        else if (many)
            fail(QStringLiteral("module %1 is not connected (try wait-modules)")
                     .arg(mirror->name()));
        else
            fail(QStringLiteral("no module is connected (try wait-module)"));
        return false;
    }
    if (!mirror->isReady()) {
        fail(QStringLiteral("%1 has not finished its introduction (try wait-module)")
                 .arg(many ? QStringLiteral("module ") + mirror->name()
                           : QStringLiteral("the module")));
        return false;
    }
    return true;
}

void CommandRunner::runCreate()
{
    QString className;
    QString error;
    if (!m_chooser.split(m_command.target, &m_target, &className, &error)) {
        fail(error);
        return;
    }
    if (!requireModule(m_target))
        return;
    quint32 classId = 0;
    const CatalogueClass *cls = nullptr;
    // Read as a number first, the reverse of classes. For a name, the id comes from the catalogue,
    // so an unknown name has to fail here, as there would be nothing to send.
    if (parseClassId(className, &classId)) {
        // An id the catalogue lacks still goes out: the module's answer is the test.
        cls = m_target->catalogue().findClass(classId);
    } else {
        cls = m_target->catalogue().findClass(className);
        if (!cls) {
            fail(m_target->noClass(className));
            return;
        }
        classId = cls->classId;
    }
    const QString &alias = m_command.alias;
    const auto &aliases = m_target->aliases();
    // An alias may be used again once its component is gone; it is refused only while the
    // component it names is live.
    if (!alias.isEmpty() && aliases.contains(alias)
        && m_target->components().contains(aliases.value(alias))) {
        fail(QStringLiteral("alias '%1' already names live component %2")
                 .arg(alias)
                 .arg(aliases.value(alias)));
        return;
    }
    // A flag decides and not whether the text is empty, so name "" really sends an empty name
    // while a missing option sends the alias.
    const QString instanceName = m_command.hasInstanceName ? m_command.instanceName : alias;
    const quint32 tag = takeTag();
    const QByteArray request = encodeCreate(tag, classId, instanceName);
    if (request.isEmpty()) {
        fail(QStringLiteral("the instance name does not fit in one packet"));
        return;
    }
    // Kept for handleCreated, which compares it with the class the module says it created.
    m_classId = classId;
    sendRequest(request, tag);
}

void CommandRunner::runDestroy()
{
    QString error;
    if (!resolveTarget(m_command.target, &error)) {
        fail(error);
        return;
    }
    if (!requireModule(m_target))
        return;
    const quint32 tag = takeTag();
    // The mirror keeps the component for now; it is forgotten in handleOk, once the module has
    // confirmed.
    sendRequest(encodeDestroy(tag, m_targetId), tag);
}

// Checks in the order that gives the clearest message: component, connection, object, type,
// literal, bounds, packet size. Only when all have passed is anything sent. For example, a literal
// that does not fit its type fails here and the module never sees it.
void CommandRunner::runSet()
{
    QString error;
    if (!resolveTarget(m_command.target, &error)) {
        fail(error);
        return;
    }
    if (!requireModule(m_target))
        return;
    // Raw bytes go out as they are, to any object: that is how a module's
    // own checks are tested.
    const bool raw = m_command.hasType && m_command.type == TypedValue::Type::Hex;
    if (!raw && !m_target->knownObject(m_targetId, m_command.object, label(m_targetId), &error)) {
        fail(error);
        return;
    }
    TypedValue::Type type = m_command.type;
    // Stays 0 if the mirror does not know the object. An explicit type makes the kind unnecessary;
    // without one, typeFor decides whether the kind and selector give a type.
    quint8 kind = 0;
    m_target->objectKind(m_targetId, m_command.object, &kind);
    if (!m_command.hasType && !TypedValue::typeFor(kind, m_command.selector, &type)) {
        fail(QStringLiteral("the kind of %1 %2 is not known; give a type with 'as <type>'")
                 .arg(label(m_targetId), m_command.object));
        return;
    }
    if (!TypedValue::encode(type, m_command.value, &m_bytes, &error)) {
        fail(error);
        return;
    }
    // The announced bounds belong to the value, so writes to other selectors such as min or text1
    // skip them. An object without a catalogue entry is not checked either.
    if (!raw && m_command.selector == SelectValue) {
        const CatalogueClass *cls = m_target->classOf(m_targetId);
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

void CommandRunner::runGet()
{
    QString error;
    if (!resolveTarget(m_command.target, &error)) {
        fail(error);
        return;
    }
    if (!requireModule(m_target))
        return;
    const bool raw = m_command.hasType && m_command.type == TypedValue::Type::Hex;
    if (!raw && !m_target->knownObject(m_targetId, m_command.object, label(m_targetId), &error)) {
        fail(error);
        return;
    }
    m_waitType = m_command.type;
    quint8 kind = 0;
    m_target->objectKind(m_targetId, m_command.object, &kind);
    // Nothing has to be encoded for a read, so an unknown kind is no reason to fail, as it is in
    // set: the answer is just shown as hex.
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

// Sends nothing and therefore does not call requireModule. It settles the type, tries out the
// literal, starts the wait and then looks at what is already known, which may end the command
// before this method returns.
void CommandRunner::runWait()
{
    QString error;
    if (!resolveTarget(m_command.target, &error)) {
        fail(error);
        return;
    }
    const bool raw = m_command.hasType && m_command.type == TypedValue::Type::Hex;
    if (!raw && !m_target->knownObject(m_targetId, m_command.object, label(m_targetId), &error)) {
        fail(error);
        return;
    }
    m_waitType = m_command.type;
    quint8 kind = 0;
    m_target->objectKind(m_targetId, m_command.object, &kind);
    if (!m_command.hasType && !TypedValue::typeFor(kind, SelectValue, &m_waitType)) {
        // Without an operator no bytes are compared, so hex is good enough to show the event; with
        // one, the literal could not be read without a type.
        if (m_command.op != TypedValue::Compare::Any) {
            fail(QStringLiteral("the kind of %1 %2 is not known; give a type with 'as <type>'")
                     .arg(label(m_targetId), m_command.object));
            return;
        }
        m_waitType = TypedValue::Type::Hex;
    }
    // A literal that can never match is a mistake in the script, not a timeout.
    if (m_command.op != TypedValue::Compare::Any) {
        QByteArray expected;
        if (!TypedValue::encode(m_waitType, m_command.value, &expected, &error)) {
            fail(error);
            return;
        }
        // Text and raw bytes have no order here, so only equality makes sense for them. "wait c
        // name < abc" fails at once instead of running into its timeout.
        const bool ordered = m_command.op != TypedValue::Compare::Equal
            && m_command.op != TypedValue::Compare::NotEqual;
        if (ordered
            && (m_waitType == TypedValue::Type::Text || m_waitType == TypedValue::Type::Hex)) {
            fail(QStringLiteral("%1 values compare only with == and !=")
                     .arg(TypedValue::typeName(m_waitType)));
            return;
        }
    }
    // Must come before the checks below: checkWait does nothing unless an event wait is pending,
    // and a match there stops this timer through end. A timeout of 0 thus still sees what is
    // already known.
    awaitWith(Pending::Event, m_command.timeoutMs);
    QByteArray latest;
    // The event may have come while an earlier command was running, for instance between a set and
    // the wait that follows it. It counts only if no wait has taken it yet.
    if (m_command.kind == Command::Wait
        && m_target->untakenEvent(m_targetId, m_command.object, &latest)) {
        checkWait(m_target, m_targetId, m_command.object, latest, true);
    } else if (m_command.kind == Command::WaitValue) {
        const ObjectState *object = m_target->liveObject(m_targetId, m_command.object);
        // An empty value is compared only when the object is flagged as readable; otherwise
        // something like == "" could match an object that has no value to show. The last argument
        // is false because this is no event, so an event not yet taken stays there for a later
        // wait.
        if (object && (!object->value.isEmpty() || (object->flags & FlagReadable)))
            checkWait(m_target, m_targetId, m_command.object, object->value, false);
    }
}

// The one place that decides whether a value ends a wait, used for events as they arrive and for
// what runWait finds. A value that does not match changes nothing, and the timer runs on.
void CommandRunner::checkWait(ModuleMirror *mirror, quint16 componentId, const QString &object,
                              const QByteArray &value, bool fromEvent)
{
    if (m_pending != Pending::Event || mirror != m_target || componentId != m_targetId
        || object != m_command.object)
        return;
    bool result = false;
    QString error;
    // Bytes that do not fit the type never match; the wait goes on.
    if (!TypedValue::matches(m_waitType, value, m_command.op, m_command.value, &result, &error)
        || !result)
        return;
    if (fromEvent)
        mirror->markEventTaken(componentId, object); // each event ends one wait
    succeed(Report::matched(*mirror, componentId, label(componentId), object, value, fromEvent,
                            m_waitType, m_command.op, m_command.value));
}

void CommandRunner::runWaitModule()
{
    for (ModuleMirror *mirror : m_roster->mirrors()) {
        if (mirror->isReady()) {
            // The wait has to be set first, as moduleIntroduced acts only on a pending one. The 0
            // is never waited for: the call below ends the command and stops the timer.
            awaitWith(Pending::Module, 0);
            moduleIntroduced(mirror);
            return;
        }
    }
    awaitWith(Pending::Module, m_command.timeoutMs);
}

void CommandRunner::runWaitModules()
{
    // Started even when enough modules are there, so that there is one path: reportModules
    // succeeds now or returns quietly and is called again at the next introduction.
    awaitWith(Pending::Modules, m_command.timeoutMs);
    reportModules();
}

void CommandRunner::reportModules()
{
    if (m_roster->readyCount() < m_command.count)
        return;
    QStringList names;
    QJsonArray list;
    // Lists every module that is ready, which may be more than were asked for: with three ready,
    // wait-modules 2 reports a count of 3.
    for (ModuleMirror *mirror : m_roster->mirrors()) {
        if (mirror->isReady()) {
            names << mirror->name();
            list.append(mirror->name());
        }
    }
    succeed({{QStringLiteral("modules"), list}, {QStringLiteral("count"), names.size()}},
            QStringLiteral("%1 here: %2")
                .arg(names.size() == 1 ? QStringLiteral("1 module is")
                                       : QStringLiteral("%1 modules are").arg(names.size()),
                     names.join(QStringLiteral(", "))));
}

void CommandRunner::runPing()
{
    QString error;
    ModuleMirror *mirror = nullptr;
    if (!m_command.target.isEmpty() && !isModuleName(m_command.target)) {
        fail(QStringLiteral("usage: ping [<module>]"));
        return;
    }
    QString rest;
    // As in classes, the added dot lets split find the module from "m2."; the rest after it is
    // empty and not used.
    if (m_command.target.isEmpty()
            ? !m_chooser.choose(&mirror, &error)
            : !m_chooser.split(m_command.target + QLatin1Char('.'), &mirror, &rest, &error)) {
        fail(error);
        return;
    }
    m_target = mirror;
    if (!requireModule(m_target))
        return;
    const quint32 tag = takeTag();
    // Started before the send, so the time reported covers writing the request as well as the way
    // there and back.
    m_sentAt.start();
    sendRequest(encodePing(tag), tag);
}

// Gives a tag that is never 0 and so never equals the idle m_tag. After 4294967295 the counter
// wraps to 0, and the next call starts again at 1. A tag taken for a request that turns out not to
// fit is simply skipped.
quint32 CommandRunner::takeTag()
{
    // Tag 0 is the module's for requests too short to hold one.
    if (m_nextTag == 0)
        m_nextTag = 1;
    return m_nextTag++;
}

// Writes one request to m_target and opens the wait for its answer. If the write fails, the
// command has already been ended by fail, so callers need not look at the result.
bool CommandRunner::sendRequest(const QByteArray &request, quint32 tag)
{
    if (m_trace) {
        const Report::Item sent = Report::sent(request, *m_target, m_roster->manySeen());
        m_out->print(QStringLiteral("sent"), sent.fields, sent.text);
    }
    ModuleConnection *connection = m_target->connection();
    if (!connection || !connection->send(request)) {
        fail(QStringLiteral("could not write to %1").arg(m_roster->moduleWord(m_target)));
        return false;
    }
    m_tag = tag;
    awaitWith(Pending::Answer, -1);
    return true;
}

void CommandRunner::awaitWith(Pending pending, int timeoutMs)
{
    m_pending = pending;
    // A negative time means the default, which is how -1 from the parser and from sendRequest is
    // treated; 0 is a real timeout that fires on the next turn of the event loop.
    m_timer.start(timeoutMs >= 0 ? timeoutMs : m_defaultTimeoutMs);
}

void CommandRunner::timedOut()
{
    // The interval is what awaitWith last set, so the messages show the time really waited,
    // whether it came from the command or from the default.
    const int ms = m_timer.interval();
    switch (m_pending) {
    case Pending::Nothing:
        return;
    case Pending::Answer:
        fail(QStringLiteral("no answer from %1 within %2 ms")
                 .arg(m_roster->moduleWord(m_target))
                 .arg(ms));
        return;
    case Pending::CreatedComponent:
        fail(QStringLiteral("%1 sent no Component packet for component %2 within %3 ms")
                 .arg(m_roster->moduleWord(m_target))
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
    case Pending::Modules: {
        // The modules that did come are named in the message, so that a script's output shows
        // which one is missing: "1 of 2 modules" is followed by that one's name.
        QList<ModuleMirror *> ready;
        for (ModuleMirror *mirror : m_roster->mirrors()) {
            if (mirror->isReady())
                ready << mirror;
        }
        fail(QStringLiteral("%1 of %2 modules connected and introduced within %3 ms%4")
                 .arg(ready.isEmpty() ? QStringLiteral("none") : QString::number(ready.size()))
                 .arg(m_command.count)
                 .arg(ms)
                 .arg(ready.isEmpty() ? QString()
                                      : QStringLiteral(" (%1)").arg(ModuleChooser::names(ready))));
        return;
    }
    case Pending::Sleep:
        succeed({{QStringLiteral("ms"), ms}}, QString());
        return;
    }
}

void CommandRunner::succeed(QJsonObject fields, const QString &text)
{
    end(true, fields, text);
}

void CommandRunner::succeed(const Report::Item &result)
{
    end(true, result.fields, result.text);
}

void CommandRunner::fail(const QString &reason, QJsonObject fields)
{
    // Callers may pass fields of their own, such as a decoded error answer, and the reason is
    // added to them.
    fields.insert(QStringLiteral("error"), reason);
    end(false, fields, QStringLiteral("error: ") + reason);
}

void CommandRunner::end(bool ok, QJsonObject fields, const QString &text)
{
    // A command ends once: with nothing running, a second result is dropped. m_running is cleared
    // before printing and scheduling, or scheduleNext would refuse to go on.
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
        // A failing script stops here: the remaining lines are dropped and further ones refused,
        // so the next runNext leads to the exit. In the other mode, or with m_keepGoing, the queue
        // goes on and only m_anyFailed remembers the failure.
        if (m_mode == Mode::Script && !m_keepGoing) {
            m_queue.clear();
            m_inputEnded = true;
        }
    }
    scheduleNext();
}

void CommandRunner::maybeFinish()
{
    // All three must hold: an empty queue alone may just mean that the next line has not come yet.
    // The exit code is 1 only for a script with a failure; otherwise it is 0.
    if (m_inputEnded && m_queue.isEmpty() && !m_running)
        finish(m_mode == Mode::Script && m_anyFailed ? 1 : 0);
}

void CommandRunner::finish(int exitCode)
{
    // m_finished is still false while the cleanup waits, so m_cleaningUp is needed to keep a late
    // runNext from starting it a second time.
    if (m_finished || m_cleaningUp)
        return;
    m_timer.stop();
    // Nothing this host started is left running in a module; the runner has
    // no request of its own out any more, so the tags go on from its own.
    if (!m_keepComponents && m_cleanup.start(m_nextTag)) {
        m_cleaningUp = true;
        m_exitCode = exitCode;
        return;
    }
    m_finished = true;
    Q_EMIT finished(exitCode);
}

// ---- names -------------------------------------------------------------------

bool CommandRunner::resolveTarget(const QString &ref, QString *error)
{
    // Fills m_target and m_targetId together. label and requireModule work on m_target, so
    // commands that name a component call this first.
    return m_chooser.resolve(ref, &m_target, &m_targetId, error);
}

QString CommandRunner::label(quint16 id) const
{
    // Without a target there is no module to ask for a name, so the bare id is shown, such as #3.
    return m_target ? m_roster->label(m_target, id) : QStringLiteral("#%1").arg(id);
}

void CommandRunner::warnSharedPorts(ModuleMirror *mirror, quint16 id, const QString &object)
{
    // Runs after a create with an empty object name and after a value write with the name of the
    // object written. It prints one message for each shared port found and does not affect the
    // command's result.
    for (const ModuleMirror::SharedPort &shared : mirror->sharedPorts(id, object)) {
        const Report::Item item
            = Report::sharedPort(*mirror, shared.port, shared.holders, *m_roster);
        m_out->print(QStringLiteral("shared-port"), item.fields, item.text);
    }
}
