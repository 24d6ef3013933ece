#pragma once

#include "hostwire.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class ModuleConnection;
class ModuleMirror;
class ModuleServer;
class Output;
class QTimer;

// Every module the host has heard, each mirrored on its own and known by a
// short name, m1, m2, ... in order of first arrival. A module that connects
// again gets its name back: the one whose Hello carries the same instance
// id, or, for a module without one (version 1), a module of the same name
// that is away. The roster prints what the modules say (introductions,
// components, events, warnings) and hands the answers to requests on to
// whoever sent them.
//
// A Hello with the instance id of a module that is connected on another
// connection is held while the roster pings that connection: if it answers
// within ProbeTimeout, the module is there and the new connection is
// refused (closed); if not, the old connection is closed and the new one
// takes its place.
class ModuleRoster : public QObject
{
    Q_OBJECT
public:
    // Longer than a module's event loop may be busy (the EV3 module waits up
    // to 1 s for a brick's unlock answer).
    static constexpr int ProbeTimeout = 3000; // ms
    // At most one line per this long about refused connections; the rest
    // are counted.
    static constexpr int RefusedLineInterval = 1000; // ms

    ModuleRoster(ModuleServer *server, Output *output, QObject *parent = nullptr);
    ~ModuleRoster() override;

    // Prints every packet received as hex.
    void setTrace(bool trace) { m_trace = trace; }
    // Prints events as they come; off, they still update the values.
    void setWatch(bool watch) { m_watch = watch; }

    // In order of first arrival; a module stays in the list when it leaves.
    QList<ModuleMirror *> mirrors() const;
    ModuleMirror *find(const QString &name) const;
    // Once more than one module has been seen, a component is shown with
    // its module's name ("m2.left").
    bool manySeen() const { return m_mirrors.size() > 1; }
    QList<ModuleMirror *> connected() const;
    int readyCount() const;
    // Connections open that have not said Hello yet.
    int unintroducedCount() const;

    // "left", "#3", "module"; with more than one module seen "m2.left".
    QString label(const ModuleMirror *mirror, quint16 id) const;
    // "the module", or "module m2" once more than one module has been seen.
    QString moduleWord(const ModuleMirror *mirror) const;

    void warn(const QString &message, const ModuleMirror *mirror = nullptr);
    void malformed(quint8 type, const QString &reason, const ModuleMirror *mirror);

Q_SIGNALS:
    void introduced(ModuleMirror *mirror);
    void componentReceived(ModuleMirror *mirror, quint16 id);
    void eventReceived(ModuleMirror *mirror, quint16 id, const QString &object,
                       const QByteArray &value);
    // Ok, Created, Value or Error; the mirror is null for a connection that
    // has not introduced itself.
    void answerReceived(ModuleMirror *mirror, const HostWire::Packet &packet);
    void disconnected(ModuleMirror *mirror);

private:
    void connectionOpened(ModuleConnection *connection);
    void connectionClosed(ModuleConnection *connection, const QString &reason);
    void packetReceived(ModuleConnection *connection, const HostWire::Packet &packet);
    void connectionRefused(const QString &peer);
    // 'probed': the instance's other connection was asked already.
    void handleHello(ModuleConnection *connection, const QByteArray &payload, bool probed = false);
    // Holds the newcomer's Hello and pings the live connection of the same
    // instance.
    void probe(ModuleConnection *newcomer, ModuleConnection *live, const QByteArray &hello,
               const QString &instance);
    // True when the Ok answers a probe (and was taken).
    bool takeProbeAnswer(ModuleConnection *connection, const QByteArray &payload);
    // The live connection is gone: the newcomer's Hello is taken.
    void admitNewcomer(ModuleConnection *newcomer);
    void handleComponent(ModuleMirror *mirror, const QByteArray &payload);
    void handleEvent(ModuleMirror *mirror, const QByteArray &payload);
    ModuleMirror *bind(ModuleConnection *connection, const QString &instance, const QString &module,
                       bool *isNew);
    void introductionComplete(ModuleMirror *mirror);

    Output *m_out;
    bool m_trace = false;
    bool m_watch = true;
    std::vector<std::unique_ptr<ModuleMirror>> m_mirrors;
    // Every open connection, with the module it speaks for once its Hello came.
    QHash<ModuleConnection *, ModuleMirror *> m_connections;

    struct Probe
    {
        ModuleConnection *live = nullptr;
        QByteArray hello;
        QString instance;
        quint32 tag = 0;
        std::shared_ptr<QTimer> timer;
    };
    QHash<ModuleConnection *, Probe> m_probes; // by the newcomer
    quint32 m_nextProbeTag = 0;

    QElapsedTimer m_refusedLogged;
    int m_refusedNotLogged = 0;
};
