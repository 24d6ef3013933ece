#include "ev3discovery.h"

#include "ev3logging.h"

#include <QDebug>
#include <QRegularExpression>
#include <QStringList>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <cstring>

namespace {
// The beacon starts with "Serial-Number: "; the twelve characters after it are
// the brick's serial number.
constexpr int SerialOffset = 15;
constexpr int SerialLength = 12;

// A brick's beacon: "Serial-Number: <serial>\r\nPort: 5555\r\nName: <name>\r\n
// Protocol: EV3\r\n". Only a datagram that starts with the serial's line and
// carries the protocol line is one.
const QByteArray beaconStart = QByteArrayLiteral("Serial-Number: ");
const QByteArray protocolLine = QByteArrayLiteral("Protocol: EV3");
const QByteArray nameStart = QByteArrayLiteral("Name: ");

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whether the bytes, without the blanks around them, are exactly the text.
bool equalsTrimmed(const char *begin, const char *end, const QByteArray &text)
{
    while (begin < end && isSpace(*begin))
        ++begin;
    while (end > begin && isSpace(end[-1]))
        --end;
    return end - begin == text.size() && std::equal(begin, end, text.constData());
}

bool sameSerial(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Only a full dotted quad names an address; QHostAddress would also take
// short forms such as "10.1", which read as something else to a person.
bool isDottedQuad(const QString &text)
{
    static const QRegularExpression dottedQuad(
        QStringLiteral("^[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}$"));
    return dottedQuad.match(text).hasMatch();
}
} // namespace

bool Ev3Discovery::parseBeacon(const QByteArray &datagram, QString *serial, QString *name)
{
    // One pass over the bytes, nothing copied but the two fields: a storm of
    // datagrams costs microseconds each.
    if (!datagram.startsWith(beaconStart))
        return false;
    const char *const data = datagram.constData();
    const int size = datagram.size();
    // The twelve bytes after "Serial-Number: ", cut at a NUL or at the end
    // of their line.
    const int serialLimit = qMin(size, SerialOffset + SerialLength);
    int serialEnd = SerialOffset;
    while (serialEnd < serialLimit && data[serialEnd] != '\0' && data[serialEnd] != '\r'
           && data[serialEnd] != '\n')
        ++serialEnd;
    if (serialEnd == SerialOffset)
        return false;

    // The lines: one is the protocol's; the first "Name: " line, cut at a
    // NUL, is the name.
    bool protocol = false;
    const char *nameBegin = nullptr;
    const char *nameEnd = nullptr;
    for (int lineStart = 0; lineStart <= size;) {
        const char *begin = data + lineStart;
        const char *newline
            = static_cast<const char *>(std::memchr(begin, '\n', size_t(size - lineStart)));
        const char *end = newline ? newline : data + size;
        if (!protocol && equalsTrimmed(begin, end, protocolLine))
            protocol = true;
        if (!nameBegin) {
            const char *lineEnd = end > begin && end[-1] == '\r' ? end - 1 : end;
            if (lineEnd - begin >= nameStart.size()
                && std::equal(nameStart.constBegin(), nameStart.constEnd(), begin)) {
                nameBegin = begin + nameStart.size();
                const char *nul = static_cast<const char *>(
                    std::memchr(nameBegin, '\0', size_t(lineEnd - nameBegin)));
                nameEnd = nul ? nul : lineEnd;
            }
        }
        if (!newline)
            break;
        lineStart = int(newline - data) + 1;
    }
    if (!protocol)
        return false;
    if (serial)
        *serial = QString::fromUtf8(data + SerialOffset, serialEnd - SerialOffset);
    if (name)
        *name = nameBegin ? QString::fromUtf8(nameBegin, int(nameEnd - nameBegin)) : QString();
    return true;
}

Ev3Discovery::Ev3Discovery(QObject *parent)
    : QObject(parent)
    , m_socket(new QUdpSocket(this))
    , m_silenceHint(new QTimer(this))
{
    m_clock.start();
    connect(m_socket, &QUdpSocket::readyRead, this, &Ev3Discovery::readDatagrams);
    m_silenceHint->setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the hint says 15 s.
    m_silenceHint->setTimerType(Qt::PreciseTimer);
    connect(m_silenceHint, &QTimer::timeout, this, [this] {
        m_hintDue = true;
        updateHint();
    });
    m_repeatsTimer = new QTimer(this);
    m_repeatsTimer->setSingleShot(true);
    connect(m_repeatsTimer, &QTimer::timeout, this, &Ev3Discovery::sayRepeats);
    m_claimTimer = new QTimer(this);
    m_claimTimer->setSingleShot(true);
    connect(m_claimTimer, &QTimer::timeout, this, &Ev3Discovery::updateClaim);
}

void Ev3Discovery::setLogSummaryInterval(int ms)
{
    m_logSummaryInterval = qMax(ms, 1);
}

bool Ev3Discovery::sayOnce(Limited &limited, const QString &key)
{
    if (limited.said.contains(key)) {
        ++limited.repeats;
    } else if (limited.said.size() < MaxSaid) {
        limited.said.insert(key);
        return true;
    } else {
        ++limited.repeats;
    }
    if (!m_repeatsTimer->isActive())
        m_repeatsTimer->start(m_logSummaryInterval);
    return false;
}

void Ev3Discovery::sayRepeats()
{
    const QString since = QString::number(m_logSummaryInterval / 1000.0);
    if (m_ignored.repeats > 0)
        qCInfo(lcEv3Discovery).noquote()
            << QStringLiteral(
                   "Ignored %1 more beacons of other EV3s in the last %2 s - this module "
                   "looks for \"%3\"")
                   .arg(m_ignored.repeats)
                   .arg(since, target());
    if (m_strays.repeats > 0)
        qCDebug(lcEv3Discovery).noquote()
            << QStringLiteral("Ignored %1 more datagrams that are no EV3 beacon in the last %2 s")
                   .arg(m_strays.repeats)
                   .arg(since);
    if (m_claims.repeats > 0)
        qCWarning(lcEv3Discovery).noquote()
            << QStringLiteral("Another brick claimed serial %1 %2 more times in the last %3 s")
                   .arg(m_found.serial)
                   .arg(m_claims.repeats)
                   .arg(since);
    m_ignored.repeats = m_strays.repeats = m_claims.repeats = 0;
}

bool Ev3Discovery::isFoundBrick(const Brick &brick) const
{
    return !m_found.serial.isEmpty() && sameSerial(brick.serial, m_found.serial)
        && brick.address == m_found.address;
}

bool Ev3Discovery::holdBackClaim(const Brick &brick)
{
    m_claimant = brick;
    updateClaim();
    if (sayOnce(m_claims, brick.address.toString()))
        qCWarning(lcEv3Discovery) << "Another brick claims serial" << brick.serial << "from"
                                  << brick.address.toString() << "- the brick this module had is at"
                                  << m_found.address.toString();
    const qint64 silent = brick.heardAt - m_foundHeardAt;
    if (silent < m_movedSerialSilence)
        return true;
    if (m_searching && matches(brick, target()))
        qCWarning(lcEv3Discovery).noquote()
            << QStringLiteral("The EV3 with serial %1 at %2 has been silent for %3 s: taking the "
                              "brick that claims its serial from %4")
                   .arg(m_found.serial, m_found.address.toString())
                   .arg(silent / 1000)
                   .arg(brick.address.toString());
    return false;
}

void Ev3Discovery::updateClaim()
{
    QString claim;
    const qint64 now = m_clock.elapsed();
    const bool standing = !m_claimant.serial.isEmpty() && !m_found.serial.isEmpty()
        && sameSerial(m_claimant.serial, m_found.serial) && m_claimant.address != m_found.address
        && now - m_claimant.heardAt < ClaimWindow;
    if (standing) {
        claim = QStringLiteral("another brick claims serial %1 from %2")
                    .arg(label(Brick{QString(), m_claimant.serial, QHostAddress(), 0}),
                         m_claimant.address.toString());
        m_claimTimer->start(int(m_claimant.heardAt + ClaimWindow - now));
    } else {
        m_claimTimer->stop();
    }
    if (claim == m_claim)
        return;
    m_claim = claim;
    Q_EMIT claimChanged();
}

void Ev3Discovery::setHintDelay(int ms)
{
    m_hintDelay = qMax(ms, 0);
}

QString Ev3Discovery::label(const Brick &brick)
{
    QString text = !brick.name.isEmpty() ? brick.name
        : !brick.serial.isEmpty()        ? brick.serial
                                         : brick.address.toString();
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    return text;
}

void Ev3Discovery::noteBusy(const QString &serial)
{
    if (serial.isEmpty())
        return;
    const QString key = serial.toUpper();
    for (int i = m_busy.size() - 1; i >= 0; --i) {
        if (m_busy.at(i).serial == key)
            m_busy.removeAt(i);
    }
    if (m_busy.size() >= MaxHeard)
        m_busy.removeFirst();
    m_busy.append({key, m_clock.elapsed() + BusySkip, false});
    // Any brick would do, and the one kept is held by somebody else now.
    if (m_wanted.isEmpty() && m_kept.compare(serial, Qt::CaseInsensitive) == 0) {
        m_kept.clear();
        updateHint();
        Q_EMIT keptChanged();
    }
}

void Ev3Discovery::keep(const QString &serial)
{
    if (serial == m_kept)
        return;
    m_kept = serial;
    m_ignored.said.clear();
    updateHint();
    Q_EMIT keptChanged();
}

bool Ev3Discovery::passOverBusy(const Brick &brick)
{
    const QString key = brick.serial.toUpper();
    for (int i = m_busy.size() - 1; i >= 0; --i) {
        Busy &busy = m_busy[i];
        if (busy.until <= brick.heardAt) {
            m_busy.removeAt(i);
            continue;
        }
        if (busy.serial != key)
            continue;
        if (m_searching && !busy.said) {
            busy.said = true;
            qCInfo(lcEv3Discovery).noquote()
                << QStringLiteral("Passing over EV3 \"%1\" (serial %2 at %3) for another %4 s: "
                                  "it was busy, probably held by another program")
                       .arg(label(brick), brick.serial, brick.address.toString())
                       .arg((busy.until - brick.heardAt + 999) / 1000);
        }
        return true;
    }
    return false;
}

void Ev3Discovery::updateHint()
{
    if (!m_searching || !m_hintDue) {
        setHint(QString());
        return;
    }
    const qint64 now = m_clock.elapsed();
    // The bricks this search heard lately, as `bricks` lists them: by name.
    QList<Brick> heard;
    qint64 nextChange = -1;
    for (const Brick &brick : qAsConst(m_heard)) {
        if (brick.heardAt < m_searchStartedAt || now - brick.heardAt >= HintWindow)
            continue;
        heard.append(brick);
        const qint64 gone = brick.heardAt + HintWindow;
        if (nextChange < 0 || gone < nextChange)
            nextChange = gone;
    }
    if (heard.isEmpty()) {
        setHint(QStringLiteral("No EV3 beacon heard for %1 s: is the brick's WiFi on, is it in "
                               "this subnet, and does the firewall let UDP port 3015 through?")
                    .arg(m_hintDelay / 1000.0));
        return;
    }
    std::stable_sort(heard.begin(), heard.end(), [](const Brick &a, const Brick &b) {
        if (a.name != b.name)
            return a.name < b.name;
        return a.serial < b.serial;
    });
    QStringList names;
    for (int i = 0; i < heard.size() && i < HintNames; ++i)
        names << label(heard.at(i));
    QString list = names.join(QStringLiteral(", "));
    if (heard.size() > HintNames)
        list += QStringLiteral(" and %1 more").arg(heard.size() - HintNames);
    // Any brick would do: each one heard was passed over as busy.
    const QString target = this->target();
    if (target.isEmpty()) {
        setHint(
            QStringLiteral("heard %1; each is busy, probably held by another program").arg(list));
    } else {
        // The brick kept after a drop is wanted by its serial; say its name.
        QString wanted = target;
        if (!m_found.name.isEmpty() && matches(m_found, target))
            wanted = label(m_found);
        setHint(QStringLiteral("heard %1; none is %2").arg(list, wanted));
    }
    m_silenceHint->start(int(qMax<qint64>(nextChange - now, 0)));
}

void Ev3Discovery::setHint(const QString &hint)
{
    if (hint == m_hint)
        return;
    m_hint = hint;
    if (!hint.isEmpty()) {
        if (hint.startsWith(QLatin1String("No EV3")))
            qCWarning(lcEv3Discovery).noquote() << hint;
        else
            qCWarning(lcEv3Discovery).noquote() << "EV3 search:" << hint;
    }
    Q_EMIT hintChanged();
}

bool Ev3Discovery::start()
{
    qCInfo(lcEv3Discovery, "Searching for an EV3 on UDP port %d", int(Port));
    // A socket still bound from the last search (it goes on hearing beacons)
    // listens already; binding it again would fail. The port is shared with
    // every other module on the machine, so that each hears every broadcast;
    // a program that holds it without sharing still makes the bind fail.
    if (!isListening()
        && !m_socket->bind(QHostAddress::Any, Port,
                           QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        m_socket->close();
        endSearch();
        return false;
    }
    // The brick this discovery had was there until this search began (it
    // may send no beacon while a client holds it): its silence counts from
    // here.
    if (!m_searching && !m_found.serial.isEmpty())
        m_foundHeardAt = qMax(m_foundHeardAt, m_clock.elapsed());
    m_searching = true;
    m_hintDue = false;
    m_searchStartedAt = m_clock.elapsed();
    m_silenceHint->start(m_hintDelay);
    updateHint();
    return true;
}

void Ev3Discovery::stop()
{
    m_socket->close();
    endSearch();
}

void Ev3Discovery::endSearch()
{
    m_searching = false;
    m_hintDue = false;
    m_silenceHint->stop();
    updateHint();
}

bool Ev3Discovery::isListening() const
{
    return m_socket->state() == QAbstractSocket::BoundState;
}

void Ev3Discovery::setWanted(const QString &wanted)
{
    const bool keptGoes = !m_kept.isEmpty();
    m_kept.clear();
    if (wanted == m_wanted) {
        if (keptGoes) {
            m_ignored.said.clear();
            updateHint();
            Q_EMIT keptChanged();
        }
        return;
    }
    m_wanted = wanted;
    // Each brick is said once more, for the new wish; the count so far
    // belongs to the old one.
    if (m_ignored.repeats > 0)
        sayRepeats();
    m_ignored.said.clear();
    updateHint();
    if (keptGoes)
        Q_EMIT keptChanged();
}

bool Ev3Discovery::matches(const Brick &brick, const QString &wanted)
{
    if (wanted.isEmpty() || brick.name == wanted)
        return true;
    const QString trimmed = wanted.trimmed();
    if (trimmed.isEmpty())
        return false;
    if (sameSerial(brick.serial, trimmed))
        return true;
    if (!isDottedQuad(trimmed))
        return false;
    const QHostAddress address(trimmed);
    return address.protocol() == QAbstractSocket::IPv4Protocol && address == brick.address;
}

QAbstractSocket::SocketError Ev3Discovery::error() const
{
    return m_socket->error();
}

QString Ev3Discovery::errorString() const
{
    return m_socket->errorString();
}

bool Ev3Discovery::note(const Brick &brick)
{
    const qint64 now = brick.heardAt;
    bool listed = false;
    for (int i = m_heard.size() - 1; i >= 0; --i) {
        const Brick &known = m_heard.at(i);
        const bool same = sameSerial(known.serial, brick.serial) && known.address == brick.address;
        if (same && known.name == brick.name && known.serial == brick.serial) {
            listed = true;
            m_heard.removeAt(i);
        } else if (same || now - known.heardAt > ForgetAfter) {
            m_heard.removeAt(i);
            ++m_listRevision;
        }
    }
    if (m_heard.size() >= MaxHeard) {
        // The oldest goes, unless it is the brick this discovery had: a LAN
        // full of made-up serials does not push it out of the list.
        int oldest = 0;
        if (isFoundBrick(m_heard.at(0)) && m_heard.size() > 1)
            oldest = 1;
        m_heard.removeAt(oldest);
        ++m_listRevision;
    }
    if (!listed)
        ++m_listRevision;
    m_heard.append(brick);

    if (isFoundBrick(brick))
        m_foundHeardAt = now;
    // The serial of the brick this discovery had, from another address: the
    // brick it had is preferred while it beacons; the claim is said and
    // shown either way.
    const bool claimant = !m_found.serial.isEmpty() && sameSerial(brick.serial, m_found.serial)
        && brick.address != m_found.address;
    if (claimant) {
        // A brick chosen by this very address is taken at once.
        const QString wanted = m_wanted.trimmed();
        const bool byAddress = isDottedQuad(wanted) && QHostAddress(wanted) == brick.address;
        if (holdBackClaim(brick) && !byAddress)
            return false;
    }

    const QString target = this->target();
    if (matches(brick, target))
        return !target.isEmpty() || !passOverBusy(brick);
    if (m_searching && sayOnce(m_ignored, brick.serial.toUpper()))
        qCInfo(lcEv3Discovery) << "Ignoring the EV3" << brick.name << "with serial" << brick.serial
                               << "at" << brick.address.toString() << "- this module looks for"
                               << target;
    return false;
}

void Ev3Discovery::readDatagrams()
{
    bool heard = false;
    bool taken = false;
    Brick brick;
    quint16 brickPort = 0;
    // A bounded number per pass: what is left waits for the next one, and
    // the socket, still readable, brings it.
    for (int read = 0; read < MaxDatagramsPerPass && m_socket->hasPendingDatagrams(); ++read) {
        m_datagram.resize(int(qMax<qint64>(m_socket->pendingDatagramSize(), 0)));
        QHostAddress from;
        quint16 fromPort = 0;
        const qint64 size
            = m_socket->readDatagram(m_datagram.data(), m_datagram.size(), &from, &fromPort);
        m_datagram.resize(int(qMax<qint64>(size, 0)));
        // The socket listens on both protocols, so an IPv4 brick shows up as a
        // mapped IPv6 address; use (and print) its plain IPv4 form.
        bool isIPv4 = false;
        const quint32 ipv4 = from.toIPv4Address(&isIPv4);
        if (isIPv4)
            from = QHostAddress(ipv4);
        Brick beacon;
        if (!parseBeacon(m_datagram, &beacon.serial, &beacon.name)) {
            if (m_searching && sayOnce(m_strays, from.toString()))
                qCDebug(lcEv3Discovery) << "Ignoring a datagram that is no EV3 beacon from"
                                        << from.toString() << "on port" << fromPort;
            continue;
        }
        heard = true;
        beacon.address = from;
        beacon.heardAt = m_clock.elapsed();
        if (note(beacon) && m_searching) {
            // Only a beacon the search may take is said: the others have
            // their own lines, once per brick.
            qCDebug(lcEv3Discovery) << "Broadcast from" << from.toString() << "on port" << fromPort;
            taken = true;
            brick = beacon;
            brickPort = fromPort;
        }
    }
    if (heard)
        Q_EMIT bricksHeard();
    // Nothing but strays, other bricks, or no search: keep listening.
    if (!taken || !m_searching) {
        if (heard && m_hintDue)
            updateHint();
        return;
    }

    m_socket->writeDatagram(QByteArray("1"), brick.address, brickPort);
    const bool another = !isFoundBrick(brick);
    m_found = brick;
    m_foundHeardAt = brick.heardAt;
    if (another) {
        // A brick of its own: what was said of the last one's claims is done.
        m_claims.said.clear();
        updateClaim();
    }
    endSearch();
    Q_EMIT brickFound(brick.address, brick.serial);
}
