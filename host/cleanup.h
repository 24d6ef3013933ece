#pragma once

#include <QHash>
#include <QObject>
#include <QStringList>
#include <QTimer>

class ModuleMirror;
class ModuleRoster;
class Output;

// What ev3-host does before it exits: it destroys, on every module still
// connected, the components it created there that are still live, so that
// nothing it started is left behind. It waits for the answers at most
// TimeoutMs, so that a module that does not answer never holds the exit up.
class Cleanup : public QObject
{
    Q_OBJECT
public:
    static constexpr int TimeoutMs = 2000;

    Cleanup(ModuleRoster *roster, Output *output, QObject *parent = nullptr);

    // Prints every packet sent as hex.
    void setTrace(bool trace) { m_trace = trace; }

    // Sends one Destroy per component to destroy, with tags from firstTag
    // on; false when there is nothing to destroy (and nothing is printed).
    bool start(quint32 firstTag);
    bool isRunning() const { return !m_pending.isEmpty(); }
    // An Ok (ok true) or Error answer; true when it answers one of ours.
    bool takeAnswer(ModuleMirror *mirror, quint32 tag, bool ok);
    // The module went: it has nothing more to answer.
    void moduleGone(ModuleMirror *mirror);
    // Stops waiting now.
    void abandon();

Q_SIGNALS:
    // Every Destroy is answered, or the wait is over.
    void finished();

private:
    struct Request
    {
        ModuleMirror *mirror; // the roster keeps every mirror to the end
        quint16 id;
        QString label;
    };

    void end(const QString &why);

    ModuleRoster *m_roster;
    Output *m_out;
    bool m_trace = false;
    QHash<quint32, Request> m_pending;
    QStringList m_destroyed;
    QStringList m_refused; // answered with an Error
    QStringList m_left; // their module disconnected first
    QTimer m_timer;
};
