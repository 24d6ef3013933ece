#include "ev3discovery.h"

#include "ev3logging.h"

#include <QDebug>
#include <QRegularExpression>
#include <QStringList>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>

namespace {
// The beacon starts with "Serial-Number: "; the twelve characters after it are
// the brick's serial number.
constexpr int SerialOffset = 15;
constexpr int SerialLength = 12;

// A brick's beacon: "Serial-Number: <serial>\r\nPort: 5555\r\nName: <name>\r\n
// Protocol: EV3\r\n". Only a datagram that starts with the serial's line and
// carries the protocol line is one; any other datagram on the port is not an
// invitation to connect to its sender.
const QByteArray beaconStart = QByteArrayLiteral("Serial-Number: ");
const QByteArray protocolLine = QByteArrayLiteral("Protocol: EV3");

// The serial: the twelve bytes after "Serial-Number: ", cut at a NUL or at the
// end of its line.
QByteArray serialField(const QByteArray &datagram)
{
    QByteArray serial = datagram.mid(SerialOffset, SerialLength);
    for (const char end : {'\0', '\r', '\n'}) {
        const int at = serial.indexOf(end);
        if (at >= 0)
            serial.truncate(at);
    }
    return serial;
}

// The text of the "Name: " line, cut at a NUL; empty without one.
QString nameField(const QByteArray &datagram)
{
    static const QByteArray nameStart = QByteArrayLiteral("Name: ");
    for (QByteArray line : datagram.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.startsWith(nameStart))
            continue;
        line.remove(0, nameStart.size());
        const int nul = line.indexOf('\0');
        if (nul >= 0)
            line.truncate(nul);
        return QString::fromUtf8(line);
    }
    return QString();
}

bool isBeacon(const QByteArray &datagram)
{
    if (!datagram.startsWith(beaconStart) || serialField(datagram).isEmpty())
        return false;
    for (const QByteArray &line : datagram.split('\n')) {
        if (line.trimmed() == protocolLine)
            return true;
    }
    return false;
}
} // namespace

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
    m_ignoredSaid.clear();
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
            m_ignoredSaid.clear();
            updateHint();
            Q_EMIT keptChanged();
        }
        return;
    }
    m_wanted = wanted;
    m_ignoredSaid.clear();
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
    if (brick.serial.compare(trimmed, Qt::CaseInsensitive) == 0)
        return true;
    // Only a full dotted quad names an address; QHostAddress would also take
    // short forms such as "10.1", which read as something else to a person.
    static const QRegularExpression dottedQuad(
        QStringLiteral("^[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}$"));
    if (!dottedQuad.match(trimmed).hasMatch())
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
    for (int i = m_heard.size() - 1; i >= 0; --i) {
        const Brick &known = m_heard.at(i);
        if (known.serial.compare(brick.serial, Qt::CaseInsensitive) == 0
            || now - known.heardAt > ForgetAfter)
            m_heard.removeAt(i);
    }
    if (m_heard.size() >= MaxHeard)
        m_heard.removeFirst();
    m_heard.append(brick);

    const QString target = this->target();
    if (matches(brick, target))
        return !target.isEmpty() || !passOverBusy(brick);
    if (m_searching) {
        const QString key = brick.serial.toUpper();
        if (!m_ignoredSaid.contains(key)) {
            if (m_ignoredSaid.size() >= MaxHeard)
                m_ignoredSaid.removeFirst();
            m_ignoredSaid.append(key);
            qCInfo(lcEv3Discovery)
                << "Ignoring the EV3" << brick.name << "with serial" << brick.serial << "at"
                << brick.address.toString() << "- this module looks for" << target;
        }
    }
    return false;
}

void Ev3Discovery::readDatagrams()
{
    bool heard = false;
    bool taken = false;
    Brick brick;
    quint16 brickPort = 0;
    while (m_socket->hasPendingDatagrams()) {
        QByteArray datagram(int(qMax<qint64>(m_socket->pendingDatagramSize(), 0)),
                            Qt::Uninitialized);
        QHostAddress from;
        quint16 fromPort = 0;
        m_socket->readDatagram(datagram.data(), datagram.size(), &from, &fromPort);
        // The socket listens on both protocols, so an IPv4 brick shows up as a
        // mapped IPv6 address; use (and print) its plain IPv4 form.
        bool isIPv4 = false;
        const quint32 ipv4 = from.toIPv4Address(&isIPv4);
        if (isIPv4)
            from = QHostAddress(ipv4);
        if (!isBeacon(datagram)) {
            if (m_searching)
                qCDebug(lcEv3Discovery) << "Ignoring a datagram that is no EV3 beacon from"
                                        << from.toString() << "on port" << fromPort;
            continue;
        }
        heard = true;
        Brick beacon;
        beacon.name = nameField(datagram);
        beacon.serial = QString::fromUtf8(serialField(datagram));
        beacon.address = from;
        beacon.heardAt = m_clock.elapsed();
        if (m_searching)
            qCDebug(lcEv3Discovery) << "Broadcast from" << from.toString() << "on port" << fromPort;
        if (note(beacon) && m_searching) {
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
    m_found = brick;
    endSearch();
    Q_EMIT brickFound(brick.address, brick.serial);
}
