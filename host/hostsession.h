#pragma once

#include "catalogue.h"
#include "command.h"
#include "hostprotocol.h"
#include "portrules.h"

#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <QTimer>

class ModuleServer;
class Output;

// The host: what the module has said (its catalogue, its live components
// and their last known values, the aliases given at create) and the
// commands, run one after another. A command ends with its answer, its
// event or its timeout; only then does the next one start.
class HostSession : public QObject
{
    Q_OBJECT
public:
    enum class Mode { Interactive, Script };

    HostSession(ModuleServer *server, Output *output, Mode mode, QObject *parent = nullptr);

    void setDefaultTimeout(int ms) { m_defaultTimeoutMs = ms; }
    // In a script, a failed command ends the script unless keepGoing is set.
    void setKeepGoing(bool keepGoing) { m_keepGoing = keepGoing; }
    // Prints every packet sent and received as hex.
    void setTrace(bool trace) { m_trace = trace; }

    void addLine(const QString &line);
    // No more lines will come: the session finishes once the queued ones ran.
    void endInput();
    void interrupt(const QString &signalName);

signals:
    // 0: done (in a script: every command succeeded); 1: a script command failed.
    void finished(int exitCode);

private:
    enum class Pending { Nothing, Answer, CreatedComponent, Event, Module, Sleep };

    // Module side.
    void moduleConnected(const QString &peer);
    void moduleDisconnected(const QString &reason);
    void packetReceived(const HostProtocol::Packet &packet);
    void streamFault(const QString &message);
    void handleHello(const QByteArray &payload);
    void handleComponent(const QByteArray &payload);
    void handleEvent(const QByteArray &payload);
    void handleOk(const QByteArray &payload);
    void handleCreated(const QByteArray &payload);
    void handleValue(const QByteArray &payload);
    void handleError(const QByteArray &payload);
    void introductionComplete();
    void warn(const QString &message);
    void malformed(quint8 type, const QString &reason);
    // Whether an answer's tag is the running request's; warns when it is not.
    bool answersRequest(quint32 tag, const QString &packetName);

    // Command side.
    void scheduleNext();
    void runNext();
    void run(const Command &command);
    void runClasses();
    void runComponents();
    void runCreate();
    void runDestroy();
    void runSet();
    void runGet();
    void runWait();
    void runWaitModule();
    void runPing();
    void timedOut();
    quint32 takeTag();
    bool sendRequest(const QByteArray &frame, quint32 tag);
    void awaitWith(Pending pending, int timeoutMs);
    void succeed(QJsonObject fields, const QString &text);
    void fail(const QString &reason, QJsonObject fields = QJsonObject());
    void end(bool ok, QJsonObject fields, const QString &text);
    void checkWait(quint16 componentId, const QString &object, const QByteArray &value,
                   bool fromEvent);
    void maybeFinish();
    void finish(int exitCode);

    // Names.
    bool requireModule();
    bool resolveComponent(const QString &ref, quint16 *id, QString *error) const;
    bool objectKind(quint16 id, const QString &object, quint8 *kind) const;
    QString aliasOf(quint16 id) const;
    QString label(quint16 id) const;
    const CatalogueClass *classOf(quint16 id) const;
    // "no class 'Ev3Motor'; did you mean 'Ev3MotorControl'?"
    QString noClass(const QString &name) const;
    // Whether a live component has the object; false, with the closest
    // names, when it has not. True for a component that is not live.
    bool knownObject(quint16 id, const QString &object, QString *error) const;
    static bool fitsKind(quint8 kind, const QByteArray &bytes);
    // Prints a warning for each port that the component shares with another
    // one; with an object, only for the port that object decides.
    void warnSharedPorts(quint16 id, const QString &object);
    HostProtocol::ObjectState *liveObject(quint16 id, const QString &object);

    ModuleServer *m_server;
    Output *m_out;
    Mode m_mode;
    int m_defaultTimeoutMs = 5000;
    bool m_keepGoing = false;
    bool m_trace = false;
    bool m_watch = true;

    // Module.
    Catalogue m_catalogue;
    PortRules m_portRules;
    bool m_hello = false;
    bool m_ready = false;
    int m_introductionLeft = 0;
    QMap<quint16, HostProtocol::ComponentPacket> m_components;
    QMap<QString, quint16> m_aliases;

    // Commands.
    QStringList m_queue;
    bool m_inputEnded = false;
    bool m_running = false;
    bool m_scheduled = false;
    bool m_finished = false;
    bool m_anyFailed = false;
    Command m_command;
    Pending m_pending = Pending::Nothing;
    quint32 m_nextTag = 1;
    quint32 m_tag = 0;
    quint16 m_targetId = 0;
    quint32 m_classId = 0;
    QByteArray m_bytes;
    TypedValue::Type m_waitType = TypedValue::Type::Hex;
    QElapsedTimer m_sentAt;
    QTimer m_timer;
};
