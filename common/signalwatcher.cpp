/*
 * Carries SIGINT and SIGTERM out of the signal handler as one byte over a socket pair, which the
 * event loop reads and announces. The pair is static because a plain handler gets no object.
 * install() creates pair and notifier before setting the handlers, so handle() has a descriptor to
 * write to.
 */
#include "signalwatcher.h"

#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

int SignalWatcher::s_fds[2] = {-1, -1};

SignalWatcher::SignalWatcher(QObject *parent)
    : QObject(parent)
{ }

SignalWatcher::~SignalWatcher()
{
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

bool SignalWatcher::install()
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, s_fds) != 0)
        return false;
    m_notifier = new QSocketNotifier(s_fds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWatcher::readSignal);

    struct sigaction action = {};
    action.sa_handler = &SignalWatcher::handle;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls that can be restarted carry on instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

void SignalWatcher::handle(int signal)
{
    // Only async-signal-safe calls in here.
    const char byte = char(signal);
    const ssize_t ignored = ::write(s_fds[0], &byte, 1);
    (void)ignored;
}

void SignalWatcher::readSignal()
{
    char byte = 0;
    if (::read(s_fds[1], &byte, 1) != 1)
        return;
    Q_EMIT received(byte == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM"));
}
