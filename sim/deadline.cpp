/*
 * Signals reached() once when the monotonic clock gets to a given microsecond. A timerfd watched
 * by a socket notifier does the waiting, and a precise QTimer takes over if no descriptor could be
 * created. Both paths end in fire(), where m_active decides whether the expiry still counts.
 */
#include "deadline.h"

#include <QSocketNotifier>

#include <cerrno>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>

Deadline::Deadline(QObject *parent)
    : QObject(parent)
    , m_fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
{
    m_fallback.setSingleShot(true);
    m_fallback.setTimerType(Qt::PreciseTimer);
    connect(&m_fallback, &QTimer::timeout, this, &Deadline::fire);
    if (m_fd >= 0) {
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] {
            quint64 expirations = 0;
            while (::read(m_fd, &expirations, sizeof expirations) < 0 && errno == EINTR) { }
            fire();
        });
    }
}

Deadline::~Deadline()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Gives microseconds on the same clock the timerfd uses, so start() expects times based on this
// value.
qint64 Deadline::now()
{
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return qint64(time.tv_sec) * 1000000 + time.tv_nsec / 1000;
}

void Deadline::start(qint64 monoUs)
{
    m_active = true;
    if (m_fd < 0) {
        const qint64 wait = monoUs - now();
        // Rounded up so as not to ask for too short a wait: 1500 microseconds become 2 ms. A time
        // already past gives 0.
        m_fallback.start(int(qMax<qint64>(0, (wait + 999) / 1000)));
        return;
    }
    // An absolute time at or before now would disarm the timer: fire at the
    // earliest instead.
    const qint64 at = qMax(monoUs, qint64(1));
    itimerspec expiry{};
    expiry.it_value.tv_sec = time_t(at / 1000000);
    expiry.it_value.tv_nsec = long(at % 1000000) * 1000;
    timerfd_settime(m_fd, TFD_TIMER_ABSTIME, &expiry, nullptr);
}

void Deadline::stop()
{
    m_active = false;
    m_fallback.stop();
    if (m_fd >= 0) {
        const itimerspec off{};
        timerfd_settime(m_fd, TFD_TIMER_ABSTIME, &off, nullptr);
        // An expiry already counted would still wake the notifier.
        quint64 expirations = 0;
        while (::read(m_fd, &expirations, sizeof expirations) < 0 && errno == EINTR) { }
    }
}

void Deadline::fire()
{
    if (!m_active)
        return;
    // Cleared before the signal, so that a slot may call start() again without its new deadline
    // being cancelled here.
    m_active = false;
    Q_EMIT reached();
}
