#pragma once

#include "ev3.h"
#include "fakebrick.h"
#include "testbytes.h"

#include <QByteArray>
#include <QDataStream>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

// A real link connected to the in-test brick. Declare it before the components
// that send through it: they may still send while they are destroyed.
class BrickConnection
{
public:
    // A raw frame no component sends; its arrival shows that everything written
    // before it has reached the brick.
    static QByteArray marker() { return QByteArray("\x04\x00\xFE\xED\xFA\xCE", 6); }

    bool connect()
    {
        m_failure.clear();
        if (!started) {
            if (!brick.start())
                return fail("the brick could not listen on its ports");
            started = true;
        }
        ev3.searchAndConnect();
        // The link listens once it searches; repeat the beacon, as a brick does,
        // until it has connected.
        for (int round = 0; round < 20 && ev3.connectionState() != Ev3::Connected; ++round) {
            if (ev3.connectionState() == Ev3::Searching)
                brick.sendBeacon();
            QSignalSpy states(&ev3, &Ev3::connectionStateChanged);
            if (ev3.connectionState() != Ev3::Connected)
                states.wait(500);
        }
        if (ev3.connectionState() != Ev3::Connected)
            return fail(QStringLiteral("link in state %1, error \"%2\"")
                            .arg(int(ev3.connectionState()))
                            .arg(ev3.error()));
        if (!QTest::qWaitFor([this] { return brick.clientConnected(); }, 5000))
            return fail("the brick saw no client");
        // The link's own first reads (ports, battery) answered: a sensor's
        // read then goes out at once.
        if (!QTest::qWaitFor(
                [this] {
                    return brick.portsReads() >= 1 && brick.batteryReads() >= 1
                        && !ev3.awaitsReply(0);
                },
                5000))
            return fail("the link's first reads went unanswered");
        return true;
    }

    // Why the last connect() failed.
    QByteArray failure() const { return m_failure.toUtf8(); }

    // Drops the connection from the brick's side and waits until the link has
    // noticed.
    bool drop()
    {
        brick.closeClient();
        return QTest::qWaitFor([this] { return ev3.connectionState() != Ev3::Connected; }, 5000);
    }

    // Everything the brick received since the last call; the marker frame
    // written after it makes "nothing" a checkable answer.
    QByteArray takeReceived()
    {
        // Reads still waiting for the brick's turn go out first.
        if (!QTest::qWaitFor([this] { return !ev3.hasReadsWaiting(); }, 5000))
            return QByteArray("reads never went out");
        ev3.sendDirectCommand(marker());
        const bool arrived
            = QTest::qWaitFor([this] { return brick.received().endsWith(marker()); }, 5000);
        QByteArray bytes = brick.received();
        brick.clearReceived();
        if (!arrived)
            return QByteArray("marker never arrived: ") + bytes.toHex(' ');
        bytes.chop(marker().size());
        return bytes;
    }

    FakeBrick brick;
    Ev3 ev3;

private:
    bool fail(const QString &why)
    {
        m_failure = why;
        return false;
    }

    bool started = false;
    QString m_failure;
};

inline QByteArray intBytes(qint32 value)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setByteOrder(QDataStream::LittleEndian);
    stream << value;
    return bytes;
}

inline QByteArray boolBytes(bool value)
{
    return QByteArray(1, value ? '\x01' : '\x00');
}

// Runs the event loop as an application does until done() holds, checking
// every checkMs; false after timeoutMs. QTest::qWait sleeps between its
// passes, which would hold every request/reply exchange up by ~10 ms.
template<typename Done>
bool runUntil(Done done, int timeoutMs, int checkMs = 20)
{
    if (done())
        return true;
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done() || clock.elapsed() >= timeoutMs)
            loop.quit();
    });
    check.start(checkMs);
    loop.exec();
    return done();
}

// Runs the event loop as an application does for ms milliseconds.
inline void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}
