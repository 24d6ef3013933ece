/*
 * Joins the parts of the simulated brick: it opens the sockets, turns each accepted TCP connection
 * into a session and carries out the control lines. A new session is turned away when the brick is
 * busy, allowed at once when its peer has already answered a beacon or need not, and otherwise
 * left waiting until answered() lets it in. The sessions share one brick state, one frame service
 * and one set of unlock overrides, while the reply shaping is kept here and handed to each writer.
 * start() has to succeed before clients can connect, and shutdown() takes effect once and ends by
 * asking the program to quit.
 */
#include "simulator.h"

#include "beacon.h"
#include "controlparser.h"
#include "eventlog.h"
#include "frameservice.h"
#include "plainaddress.h"
#include "world.h"
#include "worldcontrol.h"

#include <QJsonArray>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// Both sides of a comparison must be made with this: the sender of an answer datagram and the peer
// of a TCP connection. The port is left out because the two use different ones, so all clients on
// one host share a key.
QString addressKey(const QHostAddress &address)
{
    return plainAddress(address).toString();
}

} // namespace

// The parts get this object as their parent, so Qt deletes them with it. The log is only pointed
// to and has to outlive the simulator.
Simulator::Simulator(const SimOptions &options, EventLog *log, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_log(log)
    , m_state(new BrickState(options.name, log, this))
    , m_service(new FrameService(this))
    , m_server(new QTcpServer(this))
{
    m_state->setBattery(options.batteryVolts, options.batteryPercent);
    m_service->setServiceTime(options.service);
    // Without a world m_world stays null, which is why the other methods test it before each use.
    // The world works on m_state, so that must exist first.
    if (options.world.isOn())
        m_world = new World(options.world, m_state, log, this);
    BeaconConfig config;
    config.serial = options.serial;
    config.name = options.name;
    config.to = options.beaconTo;
    config.toPort = options.beaconPort;
    config.localAddress = options.listen;
    config.fromPort = options.beaconFromPort;
    config.advertisedPort = options.tcpPort;
    config.intervalMs = options.beaconIntervalMs;
    m_beacon = new Beacon(config, log, this);
    // The sender's port is dropped, since an answer is matched to a connection by address alone.
    connect(m_beacon, &Beacon::answered, this,
            [this](const QHostAddress &from, quint16) { answered(from); });
    connect(m_server, &QTcpServer::newConnection, this, &Simulator::acceptConnections);
}

// On false, *error says why, and neither the "start" event nor a call to begin() has happened.
bool Simulator::start(QString *error)
{
    // The TCP server listens before the beacon starts, so that no client is invited to a port that
    // is not open yet.
    if (!m_server->listen(m_options.listen, m_options.tcpPort)) {
        *error = QStringLiteral("cannot listen on TCP port %1: %2")
                     .arg(m_options.tcpPort)
                     .arg(m_server->errorString());
        return false;
    }
    if (!m_beacon->start(error))
        return false;
    // Written before the world starts and the beacon begins, so it precedes the events they log.
    // "tcp_port" is read back from the server and is thus the port really in use. The time per
    // opcode is turned from microseconds into milliseconds: 50 is logged as 0.05.
    m_log->write(QStringLiteral("start"),
                 {{QStringLiteral("serial"), m_options.serial},
                  {QStringLiteral("name"), m_options.name},
                  {QStringLiteral("tcp_port"), m_server->serverPort()},
                  {QStringLiteral("beacon_to"), m_options.beaconTo.toString()},
                  {QStringLiteral("beacon_port"), m_options.beaconPort},
                  {QStringLiteral("beacon_from_port"), m_options.beaconFromPort},
                  {QStringLiteral("beacon_interval"), m_options.beaconIntervalMs},
                  {QStringLiteral("strict"), m_options.strict},
                  {QStringLiteral("answer_needed"), m_options.requireAnswer},
                  {QStringLiteral("service_ms"), m_options.service.ms},
                  {QStringLiteral("service_jitter_ms"), m_options.service.jitterMs},
                  {QStringLiteral("service_per_opcode_ms"), m_options.service.perOpcodeUs / 1000.0},
                  {QStringLiteral("clients"), m_options.clients}});
    if (m_world)
        m_world->start();
    m_beacon->begin();
    return true;
}

void Simulator::acceptConnections()
{
    // One newConnection signal can stand for several waiting connections, so the loop takes them
    // until the server returns null.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        // The pointers in the context lead to objects shared by all sessions. A refuse-unlock line
        // therefore applies to whichever session next asks to unlock, not to a particular one.
        BrickSession::Context context;
        context.log = m_log;
        context.state = m_state;
        context.overrides = &m_overrides;
        context.service = m_service;
        context.unlock = UnlockParser(m_options.serial, m_options.strict);
        context.answerGraceMs = m_options.answerGraceMs;
        // Passed as a function so that the session can ask at the moment of its unlock request.
        // Two clients may both be accepted while nobody is unlocked, and by the time the second
        // one asks, the first may have taken the place.
        context.mayUnlock = [this] {
            return mayUnlock();
        };
        auto *session = new BrickSession(m_nextSession++, socket, context, this);
        // Split, coalesce and delay settings made earlier hold for new connections too, so the
        // writer gets them before the session is allowed to do anything.
        session->writer()->setShaping(m_shaping);
        connect(session, &BrickSession::frameHandled, this, &Simulator::frameHandled);
        connect(session, &BrickSession::finished, this, &Simulator::sessionFinished);
        // The signals are connected and the session is listed before turnAway() or allow() is
        // called, so that sessionFinished() can remove it even if it ends during that call.
        m_sessions.append(session);

        const bool answeredBefore = m_answered.contains(addressKey(session->peer()));
        // A hung brick turns nobody away: it judges the unlock once it runs.
        const bool busy = !m_service->isStalled() && !mayUnlock();
        QJsonObject event{{QStringLiteral("conn"), session->id()},
                          {QStringLiteral("from"), session->peer().toString()},
                          {QStringLiteral("port"), socket->peerPort()},
                          {QStringLiteral("answered"), answeredBefore}};
        // The field is present only when true, so a reader of the events has to take its absence
        // as false.
        if (busy)
            event.insert(QStringLiteral("busy"), true);
        m_log->write(QStringLiteral("connect"), event);
        if (busy) {
            session->turnAway();
            continue;
        }
        // The answer datagram may still be on its way: the session waits for
        // it a while before it gives up on the client.
        if (answeredBefore || !m_options.requireAnswer)
            session->allow();
    }
}

// Covers both orders of arrival. If the datagram comes first, the stored key lets the later
// connection in; if the connection comes first, the loop finds it waiting. Keys are not removed
// here, so a client that connects again from the same host need not answer again.
void Simulator::answered(const QHostAddress &from)
{
    const QString key = addressKey(from);
    m_answered.insert(key);
    for (BrickSession *session : qAsConst(m_sessions)) {
        if (session->isWaitingForAnswer() && addressKey(session->peer()) == key)
            session->allow();
    }
}

// The count runs over all sessions together, and the session that handles the last frame is the
// one closed. After "close-after 3" the counter goes 2, 1, 0 and closes at 0; from then on the
// first test returns early, so it happens once per control line.
void Simulator::frameHandled(BrickSession *session)
{
    if (m_closeAfter <= 0)
        return;
    if (--m_closeAfter == 0)
        session->closeWhenIdle(QStringLiteral("close-after"));
}

// Connections that are open but not unlocked take up no place. With clients at 1 the result is
// true for 0 unlocked sessions and false for 1.
bool Simulator::mayUnlock() const
{
    int unlocked = 0;
    for (const BrickSession *session : m_sessions) {
        if (session->isUnlocked())
            ++unlocked;
    }
    return unlocked < m_options.clients;
}

void Simulator::sessionFinished(BrickSession *session)
{
    // Leaves the list first, so that mayUnlock() no longer counts it. The deletion is put off to
    // the event loop because the session is still inside the signal that led here.
    m_sessions.removeAll(session);
    session->deleteLater();
}

// The world's parser sees the line first, and whatever it does not claim goes to ControlParser. An
// empty error string means success throughout, so a parser that refuses a line must fill in the
// error, or the event would say "ok" true.
void Simulator::handleControlLine(const QString &line)
{
    QString error;
    WorldCommand worldCommand;
    const WorldControl::Result world = WorldControl::parse(line, &worldCommand, &error);
    if (world != WorldControl::NotWorld) {
        if (world == WorldControl::Ok)
            error = m_world ? m_world->execute(worldCommand)
                            : QStringLiteral("no world: start the simulator with --world");
        QJsonObject event{{QStringLiteral("line"), line}, {QStringLiteral("ok"), error.isEmpty()}};
        if (!error.isEmpty())
            event.insert(QStringLiteral("error"), error);
        m_log->write(QStringLiteral("control"), event);
        return;
    }

    ControlCommand command;
    const ControlParser::Result parsed = ControlParser::parse(line, &command, &error);
    // An empty line gets no "control" event at all, unlike a line that is wrong.
    if (parsed == ControlParser::Empty)
        return;
    if (parsed == ControlParser::Ok)
        error = execute(command);
    QJsonObject event{{QStringLiteral("line"), line}, {QStringLiteral("ok"), error.isEmpty()}};
    if (!error.isEmpty())
        event.insert(QStringLiteral("error"), error);
    // Written after the command has run, so a "state", "stall" or "resume" event comes before the
    // "control" event that answers its line.
    m_log->write(QStringLiteral("control"), event);
    // execute() does nothing for Quit. The shutdown waits until here so that the line is answered
    // before the "stop" event.
    if (parsed == ControlParser::Ok && command.kind == ControlCommand::Quit)
        shutdown(QStringLiteral("quit"));
}

// Returns an empty string on success, or the text for the event's "error" field. Only the beacon,
// stall and resume commands can be refused here.
QString Simulator::execute(const ControlCommand &command)
{
    switch (command.kind) {
    case ControlCommand::Sensor:
        m_state->setSensor(command.port, command.value, command.type, command.sensorKind,
                           command.mode);
        // A control line overrides what the world measures on the port.
        if (m_world)
            m_world->releasePort(command.port);
        break;
    case ControlCommand::Drop: {
        // Works on a copy, because a dropped session can end up in sessionFinished(), which takes
        // it out of m_sessions while the loop is running.
        const QList<BrickSession *> sessions = m_sessions;
        for (BrickSession *session : sessions)
            session->drop();
        break;
    }
    // A new number replaces what is left of an earlier count, and 0 switches it off.
    case ControlCommand::CloseAfter:
        m_closeAfter = command.number;
        break;
    // Refusing and ignoring are separate flags. Setting one does not clear the other, so both can
    // be pending.
    case ControlCommand::RefuseUnlock:
        m_overrides.refuseNext = true;
        break;
    case ControlCommand::IgnoreUnlock:
        m_overrides.ignoreNext = true;
        break;
    // Each command changes its own part of m_shaping and keeps the rest, then the whole is sent to
    // the open sessions. After "split 5" and "delay 200", replies are both split and delayed.
    case ControlCommand::Split:
    case ControlCommand::Coalesce:
    case ControlCommand::Delay:
        if (command.kind == ControlCommand::Split) {
            m_shaping.splitBytes = command.number;
            m_shaping.splitGapMs = command.gapMs;
        } else if (command.kind == ControlCommand::Coalesce) {
            m_shaping.coalesce = command.number;
        } else {
            m_shaping.delayMs = command.number;
        }
        for (BrickSession *session : qAsConst(m_sessions))
            session->writer()->setShaping(m_shaping);
        break;
    case ControlCommand::Beacon:
        if (m_service->isStalled())
            return QStringLiteral("the brick is stalled: no beacon");
        m_beacon->sendNow();
        break;
    case ControlCommand::Service:
        m_service->setServiceTime(command.service);
        break;
    case ControlCommand::Stall:
        // A second stall is refused, as is a resume without a stall, so that the calls on the
        // service and the beacon stay in pairs.
        if (m_service->isStalled())
            return QStringLiteral("already stalled");
        m_service->stall();
        m_beacon->pause();
        logServiceEvent(QStringLiteral("stall"));
        break;
    case ControlCommand::Resume: {
        if (!m_service->isStalled())
            return QStringLiteral("not stalled");
        // Logged with what waits, before it starts to run.
        logServiceEvent(QStringLiteral("resume"));
        m_service->resume();
        m_beacon->resume();
        // Sessions are woken only after the service runs again, so they no longer find it stalled.
        // The copy keeps the loop valid if one of them ends while it is being woken.
        const QList<BrickSession *> sessions = m_sessions;
        for (BrickSession *session : sessions)
            session->wake();
        break;
    }
    case ControlCommand::Battery:
        m_state->setBattery(command.volts, command.percent);
        break;
    // Both are the same call with a different type in the command. The world gives up input ports
    // only, hence the test for a port below 4; the sensor command needs no such test, as its line
    // takes input ports alone.
    case ControlCommand::Plug:
    case ControlCommand::Unplug:
        m_state->plug(command.port, command.type, command.sensorKind);
        // What is plugged in by hand is what the port has, whatever the
        // world's robot carries there.
        if (m_world && command.port < 4)
            m_world->releasePort(command.port);
        break;
    // Builds one event from three sources: the brick's own state, a list of the connections with
    // what each has queued, and the frame service with its current timing.
    case ControlCommand::State: {
        QJsonObject state = m_state->toJson();
        QJsonArray connections;
        for (BrickSession *session : qAsConst(m_sessions)) {
            connections.append(
                QJsonObject{{QStringLiteral("conn"), session->id()},
                            {QStringLiteral("from"), session->peer().toString()},
                            {QStringLiteral("unlocked"), session->isUnlocked()},
                            {QStringLiteral("queued"), session->queuedFrames()},
                            {QStringLiteral("queued_bytes"), session->queuedBytes()}});
        }
        state.insert(QStringLiteral("connections"), connections);
        const ServiceTime service = m_service->serviceTime();
        state.insert(QStringLiteral("service"),
                     QJsonObject{{QStringLiteral("ms"), service.ms},
                                 {QStringLiteral("jitter_ms"), service.jitterMs},
                                 {QStringLiteral("per_opcode_ms"), service.perOpcodeUs / 1000.0},
                                 {QStringLiteral("stalled"), m_service->isStalled()},
                                 {QStringLiteral("waiting"), m_service->waiting()}});
        m_log->write(QStringLiteral("state"), state);
        break;
    }
    case ControlCommand::Quit:
        break;
    }
    return QString();
}

// May be called more than once, for example by a "quit" line and then a signal, and still writes
// one "stop" event. The flag is set before the sessions are dropped, so a call that comes back in
// meanwhile returns at once.
void Simulator::shutdown(const QString &reason)
{
    if (m_stopped)
        return;
    m_stopped = true;
    const QList<BrickSession *> sessions = m_sessions;
    for (BrickSession *session : sessions)
        session->drop();
    m_server->close();
    if (m_world)
        m_world->finish();
    // Comes after the sessions, the server and the world are done, so that anything logged by
    // those calls precedes "stop". quitRequested() is emitted last, when nothing is left to do
    // here.
    m_log->write(QStringLiteral("stop"), {{QStringLiteral("reason"), reason}});
    Q_EMIT quitRequested();
}

// The number of waiting frames is read at the moment of the call, so the place of the call
// matters: after stall(), but before resume() starts to work the queue off.
void Simulator::logServiceEvent(const QString &event)
{
    m_log->write(event,
                 {{QStringLiteral("waiting"), m_service->waiting()},
                  {QStringLiteral("connections"), int(m_sessions.size())}});
}
