#pragma once

#include "cleanup.h"
#include "command.h"
#include "hostwire.h"
#include "modulechooser.h"
#include "report.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QTimer>

class ModuleMirror;
class ModuleRoster;
class Output;

// Runs the commands, one after another, against the modules the roster
// mirrors. A command ends with its answer, its event or its timeout; only
// then does the next one start. Each verb is one function; which module a
// command means is the chooser's, what the answers tell the mirror's, and
// how results look Report's.
class CommandRunner : public QObject
{
    Q_OBJECT
public:
    enum class Mode { Interactive, Script };

    CommandRunner(ModuleRoster *roster, Output *output, Mode mode, QObject *parent = nullptr);

    void setDefaultTimeout(int ms) { m_defaultTimeoutMs = ms; }
    // In a script, a failed command ends the script unless keepGoing is set.
    void setKeepGoing(bool keepGoing) { m_keepGoing = keepGoing; }
    // Prints every packet sent as hex.
    void setTrace(bool trace)
    {
        m_trace = trace;
        m_cleanup.setTrace(trace);
    }
    // Leaves the components this host created to the modules when it ends;
    // by default it destroys them first.
    void setKeepComponents(bool keep) { m_keepComponents = keep; }

    void addLine(const QString &line);
    // No more lines will come: the runner finishes once the queued ones ran.
    void endInput();
    void interrupt(const QString &signalName);

Q_SIGNALS:
    // 0: done (in a script: every command succeeded); 1: a script command
    // failed. Comes once the components this host created are destroyed.
    void finished(int exitCode);

private:
    enum class Pending { Nothing, Answer, CreatedComponent, Event, Module, Modules, Sleep };

    // What the modules say.
    void moduleIntroduced(ModuleMirror *mirror);
    void moduleDisconnected(ModuleMirror *mirror);
    void componentReceived(ModuleMirror *mirror, quint16 id);
    void eventReceived(ModuleMirror *mirror, quint16 id, const QString &object,
                       const QByteArray &value);
    void answerReceived(ModuleMirror *mirror, const HostWire::Packet &packet);
    void handleOk(ModuleMirror *mirror, quint32 tag);
    void handleCreated(ModuleMirror *mirror, const HostWire::CreatedPacket &created);
    void handleValue(ModuleMirror *mirror, const HostWire::ValuePacket &value);
    void handleError(ModuleMirror *mirror, const HostWire::ErrorPacket &answer);
    // Whether an answer is the running request's; warns when it is not.
    bool answersRequest(ModuleMirror *mirror, quint32 tag, const QString &packetName);

    // Commands.
    void scheduleNext();
    void runNext();
    void run(const Command &command);
    // The verbs.
    void runHelp();
    void runClasses();
    void runComponents();
    void runModules();
    void runUse();
    void runCreate();
    void runDestroy();
    void runSet();
    void runGet();
    void runWait();
    void runWaitModule();
    void runWaitModules();
    void runWatch();
    void runPing();
    void runSleep();
    void runEcho();
    void runQuit();
    // Ends wait-modules once enough modules are here.
    void reportModules();
    void timedOut();
    quint32 takeTag();
    bool sendRequest(const QByteArray &frame, quint32 tag);
    void awaitWith(Pending pending, int timeoutMs);
    void succeed(QJsonObject fields, const QString &text);
    void succeed(const Report::Item &result);
    void fail(const QString &reason, QJsonObject fields = QJsonObject());
    void end(bool ok, QJsonObject fields, const QString &text);
    void checkWait(ModuleMirror *mirror, quint16 componentId, const QString &object,
                   const QByteArray &value, bool fromEvent);
    void maybeFinish();
    // Destroys what this host created, then finishes.
    void finish(int exitCode);

    // The module and the component a command names, into m_target and m_targetId.
    bool resolveTarget(const QString &ref, QString *error);
    // Whether the module can take a request now; fails the command if not.
    bool requireModule(ModuleMirror *mirror);
    QString label(quint16 id) const;
    // Prints a warning for each port that the component shares with another
    // one of its module; with an object, only for the port that object decides.
    void warnSharedPorts(ModuleMirror *mirror, quint16 id, const QString &object);
    QJsonObject moduleFields(const ModuleMirror *mirror) const;

    ModuleRoster *m_roster;
    Output *m_out;
    Mode m_mode;
    int m_defaultTimeoutMs = 5000;
    bool m_keepGoing = false;
    bool m_trace = false;
    ModuleChooser m_chooser;

    QStringList m_queue;
    bool m_inputEnded = false;
    bool m_running = false;
    bool m_scheduled = false;
    bool m_finished = false;
    bool m_keepComponents = false;
    bool m_cleaningUp = false;
    int m_exitCode = 0;
    Cleanup m_cleanup;
    bool m_anyFailed = false;
    Command m_command;
    Pending m_pending = Pending::Nothing;
    quint32 m_nextTag = 1;
    quint32 m_tag = 0;
    ModuleMirror *m_target = nullptr;
    quint16 m_targetId = 0;
    quint32 m_classId = 0;
    QByteArray m_bytes;
    TypedValue::Type m_waitType = TypedValue::Type::Hex;
    QElapsedTimer m_sentAt;
    QTimer m_timer;
};
