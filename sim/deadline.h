#pragma once

#include <QObject>
#include <QTimer>

class QSocketNotifier;

// Fires once at a given moment on CLOCK_MONOTONIC, to the microsecond. A
// brick's service time is a few milliseconds; QTimer counts whole ones, which
// would add up to a millisecond to every frame. Backed by a timerfd; where
// there is none, by a QTimer rounded up, so it never fires early.
class Deadline : public QObject
{
    Q_OBJECT
public:
    explicit Deadline(QObject *parent = nullptr);
    ~Deadline() override;

    void start(qint64 monoUs);
    void stop();
    bool isActive() const { return m_active; }

    // Microseconds on CLOCK_MONOTONIC, the clock of the event lines' "mono_us".
    static qint64 now();

Q_SIGNALS:
    void reached();

private:
    void fire();

    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer m_fallback;
    bool m_active = false;
};
