#pragma once

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

class QTimer;
class QUdpSocket;

// Finds an EV3 by its beacon: listens on UDP port 3015, answers the first
// beacon it handles from the wanted brick with the datagram "1" (which opens
// the brick's TCP port) and reports the brick. One search at a time; a found
// brick ends it. The socket stays bound after that, so the bricks that go on
// beaconing are still heard (and listed), but none of them is answered until
// the next search.
//
// The port is shared: every program on the machine that binds it the same way
// hears every broadcast beacon.
class Ev3Discovery : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 Port = 3015;
    // A search that has heard no beacon for this long says what to check.
    static constexpr int SilenceHintDelay = 15000; // ms
    // Bricks heard longer ago than this are forgotten when the next beacon
    // comes; and no more than MaxHeard are kept, so that a LAN full of
    // made-up serials cannot grow the list without bound.
    static constexpr int ForgetAfter = 60000; // ms
    static constexpr int MaxHeard = 64;

    // A brick whose beacon was heard.
    struct Brick
    {
        QString name;
        QString serial;
        QHostAddress address;
        qint64 heardAt = 0; // on clock(), ms
    };

    explicit Ev3Discovery(QObject *parent = nullptr);

    // Starts a search: listens for beacons. False when the port cannot be
    // bound (error() and errorString() say why); nothing listens then.
    bool start();
    // Ends the search and closes the socket; no beacon is handled or heard
    // after it.
    void stop();
    bool isListening() const;
    bool isSearching() const { return m_searching; }

    // Which brick a search takes: one whose serial (any case), name (exact)
    // or IPv4 address is wanted; empty takes the first beacon. Every other
    // brick is ignored, and said so once per brick until the wish changes.
    void setWanted(const QString &wanted);
    QString wanted() const { return m_wanted; }
    static bool matches(const Brick &brick, const QString &wanted);

    // Every brick heard and not yet forgotten, the most recent last.
    QList<Brick> heardBricks() const { return m_heard; }
    // The brick the last search reported; empty before one did.
    Brick foundBrick() const { return m_found; }
    // The monotonic clock of heardAt.
    qint64 clock() const { return m_clock.elapsed(); }

    QAbstractSocket::SocketError error() const;
    QString errorString() const;

public Q_SLOTS:
    // Reads every pending datagram; the last beacon among them from a wanted
    // brick is the brick that is answered and reported.
    void readDatagrams();

Q_SIGNALS:
    void brickFound(const QHostAddress &address, const QString &serialNumber);
    // A beacon was heard (heardBricks() has it, or its new time).
    void bricksHeard();

private:
    // Notes the brick in the list; true when the search may take it.
    bool note(const Brick &brick);

    QUdpSocket *m_socket;
    QTimer *m_silenceHint;
    QElapsedTimer m_clock;
    QString m_wanted;
    QList<Brick> m_heard;
    // Serials of bricks already said to be ignored for the current wish.
    QList<QString> m_ignoredSaid;
    Brick m_found;
    bool m_searching = false;
};
