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
    // A brick found busy (another client holds it) is passed over for this
    // long by a search that may take any brick.
    static constexpr int BusySkip = 20000; // ms
    // The hint names the bricks heard in this search within this long.
    static constexpr int HintWindow = 30000; // ms
    // The hint names at most this many bricks, and counts the rest.
    static constexpr int HintNames = 10;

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
    // Once connected to a brick the link keeps to it: the searches after a
    // drop take only that serial, until the wish changes (setWanted) or,
    // where any brick would do, the kept brick turns out busy.
    void keep(const QString &serial);
    QString kept() const { return m_kept; }
    static bool matches(const Brick &brick, const QString &wanted);

    // Another client holds the brick of this serial: a search that may take
    // any brick passes over it for BusySkip (and says so once).
    void noteBusy(const QString &serial);

    // What a search that has gone hintDelay() without a brick to take has to
    // say: that no beacon came at all, or which bricks it heard and why it
    // takes none of them. Empty until then, and while no search runs.
    QString hint() const { return m_hint; }
    int hintDelay() const { return m_hintDelay; }
    // SilenceHintDelay unless set (tests shorten it).
    void setHintDelay(int ms);
    // A brick as the texts name it: its name, else its serial, else its
    // address; a control character in it reads as a space.
    static QString label(const Brick &brick);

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
    void hintChanged();
    void keptChanged();

private:
    // Notes the brick in the list; true when the search may take it.
    bool note(const Brick &brick);
    // True while a search for any brick passes over this one; says so once.
    bool passOverBusy(const Brick &brick);
    // Works the hint out anew, logs it when it changed, and arms the timer
    // for the moment it may change by itself.
    void updateHint();
    void setHint(const QString &hint);
    void endSearch();
    // The brick a search looks for: the one kept, else the one wanted.
    QString target() const { return m_kept.isEmpty() ? m_wanted : m_kept; }

    QUdpSocket *m_socket;
    QTimer *m_silenceHint;
    QElapsedTimer m_clock;
    QString m_wanted;
    QString m_kept;
    QList<Brick> m_heard;
    // Serials of bricks already said to be ignored for the current wish.
    QList<QString> m_ignoredSaid;
    // Bricks found busy: upper-case serial, until when they are passed over,
    // and whether that was said.
    struct Busy
    {
        QString serial;
        qint64 until = 0;
        bool said = false;
    };
    QList<Busy> m_busy;
    Brick m_found;
    QString m_hint;
    qint64 m_searchStartedAt = 0;
    int m_hintDelay = SilenceHintDelay;
    bool m_hintDue = false; // the search has gone hintDelay() without a brick
    bool m_searching = false;
};
