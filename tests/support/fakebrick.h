#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QThread>
#include <QVector>
#include <QWaitCondition>

class FakeBrickWorker;

// An EV3 brick stand-in for tests that run inside a network namespace.
//
// Its sockets live on a worker thread of its own, so it keeps answering while
// the code under test blocks the test's thread (the link waits up to a second
// for the unlock answer). Every public function may be called from the test
// thread; the ones that touch sockets return only after the worker has done
// the work.
//
// The brick listens on TCP 5555. It treats the bytes of the first read on a
// connection as the unlock request and answers it according to the unlock
// mode, at once or in pieces; every later byte on that connection counts as a
// command and is collected in received(). A new connection replaces (and
// aborts) the previous one. It answers the link's battery read (counter 0,
// opUI_READ GET_VBATT and GET_LBATT) with battery(), and its read of the
// ports' devices (counter 0, opINPUT_DEVICE GET_TYPEMODE for the eight ports)
// with the types set by setPortTypes(), and keeps those reads out of
// received() (batteryReads() and portsReads() count them), so that a test sees
// only what the code under test sent. On request it answers every other frame that wants
// a reply (type 0x00) with a 9-byte reply, counter echoed, value 1.0, as a
// brick answers a sensor read; it can stall, reading on but answering nothing,
// as a hung brick does with its connection open; and it can read slowly, as a
// brick over a poor WiFi link does, to let the client's output back up.
// Beacons go to 127.0.0.1:3015 from an ephemeral UDP port or from a given one;
// datagrams that come back to those ports are collected in answers().
class FakeBrick
{
public:
    enum UnlockMode {
        Accept, // "Accept:EV340\r\n\r\n"
        Refuse, // "Reject\r\n\r\n"
        Silent, // no answer at all
        Close, // closes the connection without an answer, as a brick another client holds
    };

    struct Answer
    {
        QByteArray data;
        QHostAddress sender;
        quint16 senderPort = 0;
        quint16 localPort = 0; // the brick's port the datagram arrived on
    };

    static constexpr quint16 TcpPort = 5555;
    static constexpr quint16 DiscoveryPort = 3015;

    FakeBrick();
    ~FakeBrick();
    FakeBrick(const FakeBrick &) = delete;
    FakeBrick &operator=(const FakeBrick &) = delete;

    // Listens on TCP 5555 (any address) and opens the default beacon socket.
    bool start();
    void stop();

    void setSerial(const QByteArray &serial); // default "0016535D7E2D"
    QByteArray serial() const;
    void setUnlockMode(UnlockMode mode);
    // Answers the unlock request with these bytes (overrides the mode; an
    // empty array restores it).
    void setUnlockAnswer(const QByteArray &answer);
    // Answers the unlock request with these pieces, each written on its own
    // (a TCP segment of its own on loopback), gapMs apart; overrides the rest.
    // An empty list restores the mode.
    void setUnlockAnswerPieces(const QList<QByteArray> &pieces, int gapMs);
    // True once the whole answer (every piece) of the current connection is out.
    bool unlockAnswered() const;

    // The beacon text a brick with this serial sends.
    static QByteArray beaconText(const QByteArray &serial);
    // Sends the beacon (or any datagram) to 127.0.0.1:3015, from the default
    // ephemeral socket when fromPort is 0, else from a socket bound to fromPort.
    void sendBeacon(quint16 fromPort = 0);
    void sendDatagram(const QByteArray &datagram, quint16 fromPort = 0);
    quint16 beaconPort() const; // local port of the default beacon socket
    QList<Answer> answers() const;

    int connectionCount() const; // connections accepted since start()
    bool clientConnected() const;
    QByteArray unlockRequest() const; // first read of the current connection
    QByteArray received() const; // everything after that
    void clearReceived();
    // Blocks the calling thread, without running its event loop, until
    // received() holds at least size bytes; false after timeoutMs.
    bool waitForReceived(int size, int timeoutMs = 5000) const;

    // Answers frames that want a reply (off by default).
    void setAnswerReads(bool answer);
    // Reads on but answers nothing, not even the battery (off by default).
    void setStalled(bool stalled);
    // The figures the battery read answers with (7.9 V, 82 % by default).
    void setBattery(float volts, qint8 percent);
    // The link's battery read, byte for byte, and how many came on the
    // current connection.
    static QByteArray batteryRead();
    int batteryReads() const;
    // The EV3 type numbers the ports read answers with, input ports 1-4 then
    // output ports A-D (126, nothing plugged in, on all eight by default);
    // the link's ports read, byte for byte, and how many came on the
    // current connection.
    void setPortTypes(const QVector<int> &types);
    static QByteArray portsRead();
    int portsReads() const;
    // Reads at most SlowReadBytes every SlowReadIntervalMs from the current
    // connection; false reads everything at once again.
    void setSlowReading(bool slow);
    static constexpr int SlowReadBytes = 64;
    static constexpr int SlowReadIntervalMs = 20;
    // False stops reading the current connection after its unlock, as a hung
    // brick does: its buffers fill and the client's output backs up.
    void setReading(bool reading);

    void sendToClient(const QByteArray &bytes);
    void closeClient(); // orderly close
    void abortClient(); // reset
    // Closes the listener, so connection attempts are refused; false listens again.
    void setRefuseConnections(bool refuse);

private:
    friend class FakeBrickWorker;

    // State shared with the worker, guarded by m_mutex.
    mutable QMutex m_mutex;
    mutable QWaitCondition m_receivedMore;
    bool m_answerReads = false;
    bool m_stalled = false;
    float m_batteryVolts = 7.9f;
    qint8 m_batteryPercent = 82;
    int m_batteryReads = 0;
    QVector<int> m_portTypes = QVector<int>(8, 126);
    int m_portsReads = 0;
    QList<QByteArray> m_unlockPieces;
    int m_unlockGapMs = 0;
    bool m_unlockAnswered = false;
    QByteArray m_serial = "0016535D7E2D";
    UnlockMode m_mode = Accept;
    QByteArray m_unlockAnswer;
    QList<Answer> m_answers;
    int m_connectionCount = 0;
    bool m_clientConnected = false;
    QByteArray m_unlockRequest;
    QByteArray m_received;
    quint16 m_beaconPort = 0;

    QThread m_thread;
    FakeBrickWorker *m_worker = nullptr;
};
