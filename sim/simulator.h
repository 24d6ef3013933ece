#pragma once

#include "bricksession.h"
#include "brickstate.h"
#include "replywriter.h"
#include "simoptions.h"

#include <QList>
#include <QObject>
#include <QSet>

class Beacon;
class EventLog;
class FrameService;
class QTcpServer;
class World;
struct ControlCommand;

// The simulated brick: beacon, TCP server, the sessions of its clients, the
// shared brick state, and the control lines that steer all of them.
class Simulator : public QObject
{
    Q_OBJECT
public:
    Simulator(const SimOptions &options, EventLog *log, QObject *parent = nullptr);

    bool start(QString *error);
    void handleControlLine(const QString &line);
    void shutdown(const QString &reason);
    // The room the robot drives in, with --world; null without.
    World *world() const { return m_world; }

Q_SIGNALS:
    void quitRequested();

private:
    void acceptConnections();
    void answered(const QHostAddress &from);
    void frameHandled(BrickSession *session);
    void sessionFinished(BrickSession *session);
    // True while fewer clients than the brick serves hold it unlocked.
    bool mayUnlock() const;
    QString execute(const ControlCommand &command);
    // A stall or resume event, with the frames that wait and the connections.
    void logServiceEvent(const QString &event);

    SimOptions m_options;
    EventLog *m_log;
    BrickState *m_state;
    FrameService *m_service;
    Beacon *m_beacon;
    QTcpServer *m_server;
    World *m_world = nullptr;
    QList<BrickSession *> m_sessions;
    QSet<QString> m_answered; // addresses that answered a beacon
    UnlockOverrides m_overrides;
    ReplyShaping m_shaping;
    int m_closeAfter = 0; // frames left before a close; 0: off
    int m_nextSession = 1;
    bool m_stopped = false;
};
