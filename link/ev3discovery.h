#pragma once

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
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
    // Datagrams read in one pass of the event loop at most: the rest wait for
    // the next pass, so that a storm of them cannot starve everything else.
    static constexpr int MaxDatagramsPerPass = 64;
    // A beacon with the serial of the brick this discovery had, from another
    // address, is taken only once that brick's own address has been silent
    // this long (a real brick beacons about every ten seconds), counted from
    // its last beacon or from the start of the search, whichever is later.
    static constexpr int MovedSerialSilence = 30000; // ms
    // Such a claim is shown until the address that makes it has been silent
    // this long.
    static constexpr int ClaimWindow = 30000; // ms
    // The lines about what a search passes over (other bricks, datagrams
    // that are no beacon, other claims of the serial) are said once per
    // brick or sender; the repeats are counted and the counts said once per
    // this long.
    static constexpr int LogSummaryInterval = 60000; // ms
    // Bricks and senders said by name at most (per wish); beyond, they are
    // only counted.
    static constexpr int MaxSaid = 256;

    // A brick whose beacon was heard.
    struct Brick
    {
        QString name;
        QString serial;
        QHostAddress address;
        qint64 heardAt = 0; // on clock(), ms
    };

    // Whether the datagram is a brick's beacon, and if so its serial and its
    // name (empty without a "Name: " line). Any other datagram on the port
    // is not an invitation to connect to its sender.
    static bool parseBeacon(const QByteArray &datagram, QString *serial, QString *name);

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

    // What a beacon of the serial of the brick this discovery had says when
    // it comes from another address: "another brick claims serial <serial>
    // from <address>", for ClaimWindow after the last such beacon; empty
    // while none does.
    QString claim() const { return m_claim; }
    // MovedSerialSilence and LogSummaryInterval unless set (tests shorten them).
    void setMovedSerialSilence(int ms) { m_movedSerialSilence = qMax(ms, 0); }
    void setLogSummaryInterval(int ms);

    // Every brick heard and not yet forgotten, the most recent last: one
    // entry per serial and address, so that two addresses that beacon one
    // serial are both there.
    QList<Brick> heardBricks() const { return m_heard; }
    // Counts up whenever a brick comes into heardBricks(), leaves it, or
    // changes its name there; a beacon that only makes an entry newer leaves
    // it as it is.
    quint64 listRevision() const { return m_listRevision; }
    // The brick the last search reported; empty before one did.
    Brick foundBrick() const { return m_found; }
    // The monotonic clock of heardAt.
    qint64 clock() const { return m_clock.elapsed(); }

    QAbstractSocket::SocketError error() const;
    QString errorString() const;

public Q_SLOTS:
    // Reads the pending datagrams, MaxDatagramsPerPass at most; the last
    // beacon among them from a wanted brick is the brick that is answered and
    // reported.
    void readDatagrams();

Q_SIGNALS:
    void brickFound(const QHostAddress &address, const QString &serialNumber);
    // A beacon was heard (heardBricks() has it, or its new time).
    void bricksHeard();
    void hintChanged();
    void claimChanged();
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
    // The brick of the serial this discovery had, from another address: its
    // claim is noted, shown and said; true while the brick it had beacons
    // (or did lately), so that the search does not take this one.
    bool holdBackClaim(const Brick &brick);
    void updateClaim();
    bool isFoundBrick(const Brick &brick) const;
    // Lines said once per key, the repeats counted.
    struct Limited
    {
        QSet<QString> said;
        int repeats = 0;
    };
    // True when the line for this key is to be said; otherwise counts it.
    bool sayOnce(Limited &limited, const QString &key);
    void sayRepeats();
    // The brick a search looks for: the one kept, else the one wanted.
    QString target() const { return m_kept.isEmpty() ? m_wanted : m_kept; }

    QUdpSocket *m_socket;
    QTimer *m_silenceHint;
    QElapsedTimer m_clock;
    QString m_wanted;
    QString m_kept;
    QList<Brick> m_heard;
    quint64 m_listRevision = 0;
    // Bricks said to be ignored for the current wish (upper-case serials),
    // senders of datagrams that are no beacon, addresses said to claim the
    // serial of the brick this discovery had.
    Limited m_ignored;
    Limited m_strays;
    Limited m_claims;
    QTimer *m_repeatsTimer;
    int m_logSummaryInterval = LogSummaryInterval;
    // The brick last found was last heard at its own address at this time.
    qint64 m_foundHeardAt = 0;
    // The last beacon of that serial from another address.
    Brick m_claimant;
    QTimer *m_claimTimer;
    QString m_claim;
    int m_movedSerialSilence = MovedSerialSilence;
    QByteArray m_datagram; // read buffer, kept from pass to pass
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
