#pragma once

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>

// A program started by another that never outlives it: when the starting
// program ends, however it ends (an assertion, a sanitizer abort, kill -9),
// the kernel sends the child its death signal, so nothing is left holding a
// network namespace, a fixed port or an output pipe.
class ChildProcess : public QProcess
{
public:
    explicit ChildProcess(QObject *parent = nullptr)
        : QProcess(parent)
    { }

    // SIGKILL by default; SIGTERM lets a child that handles it end in order.
    void setDeathSignal(int signal) { m_deathSignal = signal; }
    int deathSignal() const { return m_deathSignal; }

protected:
    // Runs in the child between fork and exec: one system call, nothing more.
    void setupChildProcess() override { ::prctl(PR_SET_PDEATHSIG, m_deathSignal); }

private:
    int m_deathSignal = SIGKILL;
};
