#include "ev3.h"

#include "ev3devices.h"
#include "ev3discovery.h"
#include "ev3logging.h"

#include <QDebug>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>
#include <QtNumeric>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/types.h>

namespace {
// The frame's length is one byte wide in our header: 250 payload bytes + 5.
constexpr int MaxPayload = 250;
constexpr int CommandHeaderSize = 7;
constexpr char DirectCommandNoReply = char(0x80);
constexpr char DirectCommandReply = 0x00;
// Bits 0-9 of the variable allocation: the global bytes the reply carries.
constexpr int GlobalBytesMask = 0x3FF;

// The battery, read with message counter 0 (no component has it): opUI_READ
// GET_VBATT into global 0 (a float, volts), opUI_READ GET_LBATT into global 4
// (one signed byte, percent).
constexpr int BatteryGlobals = 5;
constexpr char BatteryRead[]
    = {0x0B, 0x00,       0x00, 0x00, DirectCommandReply, BatteryGlobals, 0x00, char(0x81), 0x01,
       0x60, char(0x81), 0x12, 0x64};

// The devices on the ports, read with message counter 0 as the battery is:
// opINPUT_DEVICE GET_TYPEMODE for input ports 0-3 and output ports 16-19 (as
// the firmware numbers them among the inputs), type into global 2n, mode into
// global 2n + 1.
constexpr int PortsGlobals = 2 * Ev3::PortCount;
constexpr int PortsReadSize = CommandHeaderSize + 6 * Ev3::PortCount;
const QByteArray &portsRead()
{
    static const QByteArray frame = [] {
        QByteArray bytes(PortsReadSize, '\0');
        bytes[0] = char(PortsReadSize - 2);
        bytes[4] = DirectCommandReply;
        bytes[5] = char(PortsGlobals);
        for (int i = 0; i < Ev3::PortCount; ++i) {
            char *op = bytes.data() + CommandHeaderSize + 6 * i;
            op[0] = char(0x99); // opINPUT_DEVICE
            op[1] = 0x05; // GET_TYPEMODE
            op[2] = 0x00; // layer 0
            op[3] = char(i < 4 ? i : 16 + i - 4);
            op[4] = char(0x60 + 2 * i); // GV0: type
            op[5] = char(0x60 + 2 * i + 1); // GV0: mode
        }
        return bytes;
    }();
    return frame;
}

// The brick ends its unlock answer with a blank line. Without one, an answer
// this long is not going to become one.
constexpr int MaxUnlockAnswer = 256;
const QByteArray acceptWord = QByteArrayLiteral("Accept");

const char unlockFailedText[] = "Could not unlock EV3.";
const char replyTimeoutText[] = "No reply from the EV3 for 4 s.";
const char streamLostText[] = "The EV3's replies could not be read.";

// Where the first blank line of an unlock answer ends ("\r\n\r\n", or "\n\n"
// from a brick that writes bare line feeds), or -1.
int blankLineEnd(const QByteArray &answer)
{
    const int crlf = answer.indexOf("\r\n\r\n");
    const int lf = answer.indexOf("\n\n");
    if (crlf < 0)
        return lf < 0 ? -1 : lf + 2;
    if (lf < 0)
        return crlf + 4;
    return qMin(crlf + 4, lf + 2);
}

// A sensor's read as it builds it: opINPUT_DEVICE READY_SI, layer, port, type,
// mode, one value, into global byte 0 (GV0).
constexpr int SensorReadSize = 15;
constexpr int ReadCodeOffset = CommandHeaderSize; // its byte code, up to the GV0
constexpr int ReadCodeSize = 7;

bool isSensorRead(const QByteArray &frame)
{
    if (frame.size() != SensorReadSize)
        return false;
    const char *f = frame.constData();
    return quint8(f[0]) == SensorReadSize - 2 && f[1] == 0 && f[4] == DirectCommandReply
        && f[5] == Ev3ReplyReader::ValueSize && f[6] == 0 && quint8(f[7]) == 0x99 && f[8] == 0x1D
        && f[13] == 0x01 && quint8(f[14]) == 0x60;
}

bool sameFigure(float a, float b)
{
    return a == b || (qIsNaN(a) && qIsNaN(b));
}

// The fixed sentence for a socket error; null for the errors that have none
// (proxy and TLS errors).
QString socketErrorText(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::UnknownSocketError:
        return QStringLiteral("Unknown error.");
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("Connection refused.");
    case QAbstractSocket::RemoteHostClosedError:
        return QStringLiteral("Ev3 closed the connection.");
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("Host not found.");
    case QAbstractSocket::SocketAccessError:
        return QStringLiteral("Socket access error.");
    case QAbstractSocket::SocketResourceError:
        return QStringLiteral("Socket resource error.");
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("Socket operation timed out.");
    case QAbstractSocket::DatagramTooLargeError:
        return QStringLiteral("Datagram too large.");
    case QAbstractSocket::NetworkError:
        return QStringLiteral("Network error.");
    case QAbstractSocket::AddressInUseError:
        return QStringLiteral("Address already in use.");
    case QAbstractSocket::SocketAddressNotAvailableError:
        return QStringLiteral("Address not available.");
    case QAbstractSocket::UnsupportedSocketOperationError:
        return QStringLiteral("Unsupported socket operation.");
    case QAbstractSocket::UnfinishedSocketOperationError:
        return QStringLiteral("Unfinished socket operation.");
    case QAbstractSocket::OperationError:
        return QStringLiteral("Operation error.");
    case QAbstractSocket::TemporaryError:
        return QStringLiteral("Temporary error.");
    default:
        return QString();
    }
}
} // namespace

Ev3::Ev3(QObject *parent)
    : QObject(parent)
    , m_discovery(new Ev3Discovery(this))
    , m_socket(new QTcpSocket(this))
    , m_unlockTimer(new QTimer(this))
    , m_watchdog(new QTimer(this))
    , m_quiet(new QTimer(this))
    , m_roundTripTimer(new QTimer(this))
    , m_batteryVoltage(qQNaN())
{
    std::fill(std::begin(m_portTypes), std::end(m_portTypes), int(Ev3Device::NotRead));
    m_clock.start();
    connect(m_discovery, &Ev3Discovery::brickFound, this, &Ev3::connectToBrick);
    connect(m_socket, &QTcpSocket::stateChanged, this, &Ev3::updateState);
    connect(m_socket, &QTcpSocket::readyRead, this, &Ev3::handleReadyRead);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &Ev3::updateError);
    // What waited behind the socket's own buffer may go once it is empty.
    connect(m_socket, &QTcpSocket::bytesWritten, this, &Ev3::releaseFrames);

    m_unlockTimer->setSingleShot(true);
    m_unlockTimer->setTimerType(Qt::PreciseTimer);
    m_unlockTimer->setInterval(UnlockTimeout);
    connect(m_unlockTimer, &QTimer::timeout, this, &Ev3::unlockTimedOut);
    m_watchdog->setSingleShot(true);
    m_watchdog->setTimerType(Qt::PreciseTimer);
    connect(m_watchdog, &QTimer::timeout, this, &Ev3::watchdogFired);
    m_quiet->setSingleShot(true);
    connect(m_quiet, &QTimer::timeout, this, &Ev3::quietFired);
    m_roundTripTimer->setSingleShot(true);
    connect(m_roundTripTimer, &QTimer::timeout, this, &Ev3::tellRoundTrip);
}

Ev3::~Ev3()
{
    // Announced while the link still exists; the sockets go with it, as its
    // children, and nothing they report then reaches it any more.
    disconnect();
}

Ev3::ConnectionState Ev3::publicState(Phase phase)
{
    switch (phase) {
    case Phase::Idle:
        return Disconnected;
    case Phase::Searching:
        return Searching;
    case Phase::Connecting:
    case Phase::Unlocking:
        return Connecting;
    case Phase::Connected:
        return Connected;
    case Phase::Closing:
        return Disconnecting;
    case Phase::Odd:
        break;
    }
    return Unknown;
}

void Ev3::searchAndConnect()
{
    // A search starts only from rest.
    if (m_phase != Phase::Idle && m_phase != Phase::Odd)
        return;
    m_trouble = NoTrouble;
    setPhase(Phase::Searching);
    m_serialNumber = QString();
    if (m_discovery->start()) {
        m_bindFailureLog.reset();
        return;
    }
    // Nobody would ever hear a beacon: say why, and fall back to rest so that
    // the module's retry tries again until the port is free. The retry comes
    // every second; the log hears of it once a minute.
    m_trouble = DiscoveryUnavailable;
    const QString text = socketErrorText(m_discovery->error());
    if (!text.isNull())
        setError(text);
    int heldBack = 0;
    if (m_bindFailureLog.admit(m_clock.elapsed(), &heldBack)) {
        if (heldBack > 0)
            qCWarning(lcEv3Link).noquote()
                << QStringLiteral("%1 (%2 more attempts since the last message)")
                       .arg(troubleText())
                       .arg(heldBack);
        else
            qCWarning(lcEv3Link).noquote() << troubleText();
    }
    setPhase(Phase::Idle);
}

QString Ev3::readableError(const QString &error)
{
    if (error == QLatin1String("Ev3 closed the connection."))
        return QStringLiteral("EV3 closed the connection.");
    return error;
}

QString Ev3::troubleText() const
{
    const QString brick = Ev3Discovery::label(m_discovery->foundBrick());
    switch (m_trouble) {
    case DiscoveryUnavailable: {
        const QString why = m_error.isEmpty() ? m_discovery->errorString() : m_error;
        return QStringLiteral("Cannot listen for EV3 beacons on UDP port %1: %2")
            .arg(DiscoveryPort)
            .arg(why);
    }
    case BrickBusy:
        return QStringLiteral("EV3 \"%1\" is busy: probably held by another program.").arg(brick);
    case UnlockRefused:
        return QStringLiteral("EV3 \"%1\" refused the unlock.").arg(brick);
    case UnlockUnanswered:
        return QStringLiteral("EV3 \"%1\" did not answer the unlock within %2 s.")
            .arg(brick)
            .arg(UnlockTimeout / 1000);
    case BrickHoldsOldConnection:
        return QStringLiteral("EV3 \"%1\" still holds the connection dropped when it stopped "
                              "answering; trying it again.")
            .arg(brick);
    case NoTrouble:
        break;
    }
    return readableError(m_error);
}

void Ev3::setTrouble(Trouble trouble)
{
    m_trouble = trouble;
    // A search that may take any brick passes over this one for a while.
    if (trouble == BrickBusy)
        m_discovery->noteBusy(m_discovery->foundBrick().serial);
}

void Ev3::noteAttemptError(QAbstractSocket::SocketError error)
{
    if (m_trouble != NoTrouble)
        return;
    // A brick serves one client: one that another client holds closes the
    // connection before it answers the unlock.
    if (m_phase != Phase::Unlocking || m_unlockHeard || m_socket->bytesAvailable() != 0
        || error != QAbstractSocket::RemoteHostClosedError)
        return;
    const bool ownConnection = m_silentDroppedAt >= 0
        && m_clock.elapsed() - m_silentDroppedAt < OwnConnectionGrace
        && m_silentSerial.compare(m_discovery->foundBrick().serial, Qt::CaseInsensitive) == 0;
    setTrouble(ownConnection ? BrickHoldsOldConnection : BrickBusy);
}

void Ev3::disconnect()
{
    m_serialNumber = QString();
    // Asked to let go: no more beacons are heard either, until the next search.
    m_discovery->stop();
    switch (m_phase) {
    case Phase::Searching:
        setPhase(Phase::Idle);
        break;
    case Phase::Connected:
        // The socket's closing and unconnected states carry us on from here.
        m_socket->disconnectFromHost();
        break;
    default:
        break;
    }
}

void Ev3::setPhase(Phase phase, const QString &reason)
{
    if (phase == m_phase)
        return;
    const Phase previous = m_phase;
    m_phase = phase;
    if (previous == Phase::Unlocking) {
        m_unlockTimer->stop();
        m_unlockAnswer.clear();
    }
    bool portsForgotten = false;
    bool wasStale = false;
    if (previous == Phase::Connected) {
        portsForgotten = forgetPortTypes();
        // Nothing asked on this connection will be answered now, nothing held
        // for it is sent on the next, and the next starts a reply stream of
        // its own.
        m_requests.clear();
        m_dueReads.clear();
        m_singleReads.clear();
        m_held.clear();
        m_replies.clear();
        m_watchdog->stop();
        m_quiet->stop();
        m_idleSince = -1;
        m_roundTripTimer->stop();
        m_readInFlight = false;
        m_lagging = false;
        wasStale = m_stale;
        m_stale = false;
    }
    if (phase == Phase::Connected) {
        m_trouble = NoTrouble;
        m_silentDroppedAt = -1;
        m_replies.clear();
        m_replies.setMaxLength(Ev3ReplyReader::MinLength + BatteryGlobals);
        m_batteryReadAt = -1;
        m_batteryDue = false;
        m_portsReadAt = -1;
        // From now on a drop brings back only this brick, if it is the one
        // wanted (the wish may have changed while it connected).
        const Ev3Discovery::Brick found = m_discovery->foundBrick();
        if (Ev3Discovery::matches(found, m_discovery->wanted()))
            m_discovery->keep(found.serial);
    }
    const ConnectionState state = publicState(phase);
    const bool announce = state != m_state;
    const ConnectionState previousState = m_state;
    m_state = state;
    if (announce)
        Q_EMIT connectionStateChanged();
    if (wasStale)
        Q_EMIT staleChanged();
    if (portsForgotten)
        Q_EMIT portTypesChanged();

    if (announce && state == Disconnected
        && (previousState == Connecting || previousState == Connected
            || previousState == Disconnecting)) {
        if (reason.isEmpty())
            qCInfo(lcEv3Link, "EV3 link down: the connection was closed.");
        else
            qCWarning(lcEv3Link).noquote() << "EV3 link down:" << readableError(reason);
    }
}

void Ev3::setError(const QString &text)
{
    m_error = text;
    Q_EMIT errorChanged();
}

void Ev3::clearError()
{
    if (m_error.isEmpty())
        return;
    m_error = QString();
    Q_EMIT errorChanged();
}

void Ev3::connectToBrick(const QHostAddress &address, const QString &serial)
{
    clearError();
    m_trouble = NoTrouble;
    m_serialNumber = serial;
    resetHealth();
    setPhase(Phase::Connecting);
    qCDebug(lcEv3Link) << "Connecting to" << address.toString() << "(SN=" << m_serialNumber
                       << ") on port 5555";
    m_socket->connectToHost(address, BrickPort, QIODevice::ReadWrite);
}

void Ev3::updateState(QAbstractSocket::SocketState state)
{
    switch (state) {
    case QAbstractSocket::UnconnectedState: {
        noteAttemptError(m_socket->error());
        const bool unlocking = m_unlocking;
        m_unlocking = false;
        setPhase(Phase::Idle, lossReason());
        if (unlocking) {
            // The connection went before the brick answered.
            qCDebug(lcEv3Link) << "Unlock failed";
            setError(QLatin1String(unlockFailedText));
            clearError();
        }
        break;
    }
    case QAbstractSocket::HostLookupState:
    case QAbstractSocket::ConnectingState:
        setPhase(Phase::Connecting);
        break;
    case QAbstractSocket::ConnectedState:
    case QAbstractSocket::BoundState:
        if (m_phase == Phase::Connected)
            clearError(); // connected again: no second handshake
        else if (m_phase != Phase::Unlocking)
            beginUnlock();
        break;
    case QAbstractSocket::ClosingState:
        setPhase(Phase::Closing);
        break;
    case QAbstractSocket::ListeningState:
    default:
        setPhase(Phase::Odd);
        break;
    }
}

void Ev3::updateError(QAbstractSocket::SocketError error)
{
    noteAttemptError(error);
    const QString text = socketErrorText(error);
    if (text.isNull())
        return; // proxy and TLS errors have no text of their own
    setError(text);
}

QString Ev3::lossReason() const
{
    if (m_trouble != NoTrouble)
        return troubleText();
    // Our own reason, or the socket's error: it reports a refused connection
    // only after the state, but has it at hand before.
    if (!m_error.isEmpty())
        return readableError(m_error);
    const QAbstractSocket::SocketError error = m_socket->error();
    return error == QAbstractSocket::UnknownSocketError ? QString()
                                                        : readableError(socketErrorText(error));
}

void Ev3::beginUnlock()
{
    // A command that wants no reply is not acknowledged at once by the
    // brick; Nagle's algorithm would hold the next small frame back until
    // the delayed acknowledgement arrives, some 40 ms later.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // A small kernel send buffer: what a slow brick has not read yet waits
    // in the module, where the link sees it, rather than by the thousand
    // bytes in the kernel ahead of the next motor command.
    m_socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, SendBufferSize);

    m_unlockAnswer.clear();
    m_unlockHeard = false;
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        // No connection to unlock.
        qCDebug(lcEv3Link) << "Unlock failed";
        setError(QLatin1String(unlockFailedText));
        m_socket->abort();
        clearError();
        return;
    }
    m_unlocking = true;
    setPhase(Phase::Unlocking);
    qCDebug(lcEv3Link) << "Sending unlock message";
    const QByteArray request
        = QStringLiteral("GET /target?sn=%1 VMTP1.0\nProtocol: EV3").arg(m_serialNumber).toLatin1();
    m_socket->write(request);
    // The answer is read as it comes, each piece on its own notification;
    // nothing waits for it.
    m_unlockTimer->start();
    if (m_socket->bytesAvailable() > 0)
        readUnlockAnswer();
}

void Ev3::readUnlockAnswer()
{
    m_unlockAnswer += m_socket->read(MaxUnlockAnswer + 1 - m_unlockAnswer.size());
    if (!m_unlockAnswer.isEmpty())
        m_unlockHeard = true;
    const int end = blankLineEnd(m_unlockAnswer);
    if (end >= 0) {
        // Whole: judged. What came after the blank line begins the reply
        // stream; what the socket still holds follows it.
        const QByteArray rest = m_unlockAnswer.mid(end);
        if (!m_unlockAnswer.startsWith(acceptWord)) {
            unlockFailed(true);
            return;
        }
        qCDebug(lcEv3Link) << "Connection confirmed";
        m_unlocking = false;
        clearError();
        setPhase(Phase::Connected);
        if (m_phase != Phase::Connected)
            return;
        m_replies.append(rest);
        // The first turn: the ports, unless a sensor that heard of the
        // connection has asked already.
        pumpReads();
        watchRequests();
        handleReplies();
        return;
    }
    // A refusal, however it goes on; or more than any answer runs to.
    if (m_unlockAnswer.size() >= acceptWord.size() && !m_unlockAnswer.startsWith(acceptWord)) {
        unlockFailed(true);
        return;
    }
    if (m_unlockAnswer.size() > MaxUnlockAnswer)
        unlockFailed(false);
}

void Ev3::unlockTimedOut()
{
    if (m_phase != Phase::Unlocking)
        return;
    // An answer that could still have become "Accept" was cut short, not
    // refused.
    const bool refused = !m_unlockAnswer.isEmpty()
        && !acceptWord.startsWith(m_unlockAnswer.left(acceptWord.size()));
    unlockFailed(refused);
}

void Ev3::unlockFailed(bool refused)
{
    qCDebug(lcEv3Link) << "Unlock failed";
    m_unlocking = false;
    if (m_trouble == NoTrouble)
        setTrouble(refused ? UnlockRefused : UnlockUnanswered);
    setPhase(Phase::Idle, troubleText());
    setError(QLatin1String(unlockFailedText));
    // Leave no half-open connection behind: the next search must start from a
    // clean socket rather than ask a connected one to connect again. The abort
    // reports UnconnectedState, which maps to the rest we already hold.
    m_socket->abort();
    clearError();
}

void Ev3::dropConnection(const QString &reason)
{
    setError(reason);
    // The abort reports UnconnectedState at once: Disconnected, with reason.
    m_socket->abort();
}

void Ev3::sendCommand(const QByteArray &payload, bool noReply)
{
    if (m_phase != Phase::Connected)
        return;
    if (payload.size() > MaxPayload) {
        qCWarning(lcEv3Link) << "Ev3: dropping a command of" << payload.size()
                             << "bytes; a frame holds at most" << MaxPayload;
        return;
    }
    if (noReply) {
        sendState(payload, 0);
        return;
    }
    // Built on the stack: a command costs no allocation on its way out.
    char frame[CommandHeaderSize + MaxPayload] = {};
    qToLittleEndian<quint16>(quint16(payload.size() + CommandHeaderSize - 2), frame);
    frame[4] = DirectCommandReply;
    std::memcpy(frame + CommandHeaderSize, payload.constData(), size_t(payload.size()));
    writeToBrick(frame, CommandHeaderSize + payload.size());
    noteRequest(frame, CommandHeaderSize + payload.size(), {});
}

void Ev3::sendState(const QByteArray &bytes, quint32 slot, bool framed)
{
    if (m_phase != Phase::Connected)
        return;
    QByteArray frame;
    if (framed) {
        frame = bytes;
    } else {
        if (bytes.size() > MaxPayload) {
            qCWarning(lcEv3Link) << "Ev3: dropping a command of" << bytes.size()
                                 << "bytes; a frame holds at most" << MaxPayload;
            return;
        }
        frame.resize(CommandHeaderSize + bytes.size());
        char *f = frame.data();
        qToLittleEndian<quint16>(quint16(bytes.size() + CommandHeaderSize - 2), f);
        f[2] = f[3] = 0;
        f[4] = DirectCommandNoReply;
        f[5] = f[6] = 0;
        std::memcpy(f + CommandHeaderSize, bytes.constData(), size_t(bytes.size()));
    }
    if (!holdsFrames()) {
        writeToBrick(frame.constData(), frame.size());
        return;
    }
    // The brick has not caught up: the newest state for the slot replaces
    // one still waiting, in its place.
    if (slot != 0) {
        for (HeldFrame &held : m_held) {
            if (held.slot == slot) {
                held.frame = frame;
                return;
            }
        }
    }
    m_held.push_back({slot, frame});
}

bool Ev3::holdsFrames() const
{
    return m_lagging || !m_held.empty() || m_socket->bytesToWrite() > 0;
}

void Ev3::releaseFrames()
{
    if (m_phase != Phase::Connected || m_lagging)
        return;
    // One at a time while the kernel takes them whole: what it leaves goes to
    // the socket's buffer, and the rest wait for that to empty.
    while (!m_held.empty() && m_socket->bytesToWrite() == 0) {
        const HeldFrame held = std::move(m_held.front());
        m_held.pop_front();
        writeToBrick(held.frame.constData(), held.frame.size());
    }
}

void Ev3::sendDirectCommand(const QByteArray &frame)
{
    // A socket that is still connecting would keep the frame and send it on
    // connecting, ahead of the unlock request, which the brick must see
    // first. A frame has no connection to go to yet: it is lost, as it is
    // while no connection is open at all.
    const QAbstractSocket::SocketState socketState = m_socket->state();
    if (socketState == QAbstractSocket::HostLookupState
        || socketState == QAbstractSocket::ConnectingState)
        return;
    writeToBrick(frame.constData(), frame.size());
    noteRequest(frame.constData(), frame.size(), {});
}

void Ev3::queueRead(const QByteArray &frame)
{
    if (!isSensorRead(frame)) {
        sendDirectCommand(frame);
        return;
    }
    if (m_phase != Phase::Connected || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    const quint16 counter = qFromLittleEndian<quint16>(frame.constData() + 2);
    // One read per counter waits: a newer frame takes the older one's place.
    for (Ev3Requests::Read &read : m_dueReads) {
        if (read.counter == counter) {
            read.frame = frame;
            return;
        }
    }
    m_dueReads.append({counter, frame});
    // Not at once: the sensors that a reply settled ask again each on its
    // own queued call, and all that ask in this pass of the event loop share
    // the brick's next turn.
    if (m_pumpQueued)
        return;
    m_pumpQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_pumpQueued = false;
            pumpReads();
        },
        Qt::QueuedConnection);
}

void Ev3::noteRequest(const char *frame, qint64 size, Ev3Requests::Request request)
{
    // Only what went out on a live connection can be answered.
    if (m_phase != Phase::Connected || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    if (size < CommandHeaderSize || frame[4] != DirectCommandReply)
        return;
    const int globals = qFromLittleEndian<quint16>(frame + 5) & GlobalBytesMask;
    // A reply is never longer than the longest one asked for.
    if (Ev3ReplyReader::MinLength + globals > m_replies.maxLength())
        m_replies.setMaxLength(Ev3ReplyReader::MinLength + globals);
    request.sentAt = m_clock.elapsed();
    request.counter = qFromLittleEndian<quint16>(frame + 2);
    const bool first = m_requests.isEmpty();
    if (request.isRead())
        m_readInFlight = true;
    m_requests.add(std::move(request));
    if (first)
        watchRequests();
}

void Ev3::pumpReads()
{
    if (m_phase != Phase::Connected || m_readInFlight)
        return;
    const qint64 now = m_clock.elapsed();
    // The ports first on a new connection, then now and then among the reads.
    if (m_portsReadAt < 0 || now - m_portsReadAt >= PortsInterval) {
        readPorts();
        return;
    }
    // The battery stays current while others ask too.
    if (m_batteryDue || m_batteryReadAt < 0 || now - m_batteryReadAt >= BatteryInterval) {
        readBattery();
        return;
    }
    if (!m_singleReads.isEmpty() || !m_dueReads.isEmpty())
        sendReads();
}

void Ev3::sendReads()
{
    Ev3Requests::Request request;
    if (!m_singleReads.isEmpty()) {
        // A batch failed: one at a time, to find the read the brick cannot do.
        request.kind = Ev3Requests::SensorRead;
        request.read = m_singleReads.takeFirst();
    } else if (m_dueReads.size() == 1) {
        request.kind = Ev3Requests::SensorRead;
        request.read = std::move(m_dueReads.first());
        m_dueReads.clear();
    } else {
        request.kind = Ev3Requests::BatchRead;
        const int count = qMin(m_dueReads.size(), MaxBatch);
        request.batch = m_dueReads.mid(0, count);
        m_dueReads.remove(0, count);
    }
    if (request.kind == Ev3Requests::SensorRead) {
        // A lone read goes out as the sensor built it.
        const QByteArray frame = request.read.frame;
        writeToBrick(frame.constData(), frame.size());
        noteRequest(frame.constData(), frame.size(), std::move(request));
        return;
    }
    // Each read's byte code, its value into global bytes 4i to 4i + 3.
    const int count = request.batch.size();
    const int globals = Ev3ReplyReader::ValueSize * count;
    const int size = CommandHeaderSize + (ReadCodeSize + 1) * count;
    char frame[CommandHeaderSize + (ReadCodeSize + 1) * MaxBatch];
    qToLittleEndian<quint16>(quint16(size - 2), frame);
    // The first read's counter: the brick echoes it, so a log of the reply
    // names a sensor of the batch.
    qToLittleEndian<quint16>(request.batch.first().counter, frame + 2);
    frame[4] = DirectCommandReply;
    qToLittleEndian<quint16>(quint16(globals), frame + 5);
    char *code = frame + CommandHeaderSize;
    for (int i = 0; i < count; ++i) {
        std::memcpy(code, request.batch.at(i).frame.constData() + ReadCodeOffset, ReadCodeSize);
        code[ReadCodeSize] = char(0x60 + Ev3ReplyReader::ValueSize * i);
        code += ReadCodeSize + 1;
    }
    writeToBrick(frame, size);
    noteRequest(frame, size, std::move(request));
}

void Ev3::readBattery()
{
    if (m_phase != Phase::Connected)
        return;
    m_batteryDue = false;
    writeToBrick(BatteryRead, sizeof BatteryRead);
    m_batteryReadAt = m_clock.elapsed();
    Ev3Requests::Request request;
    request.kind = Ev3Requests::BatteryRead;
    noteRequest(BatteryRead, sizeof BatteryRead, std::move(request));
}

void Ev3::readPorts()
{
    if (m_phase != Phase::Connected)
        return;
    writeToBrick(portsRead().constData(), PortsReadSize);
    m_portsReadAt = m_clock.elapsed();
    Ev3Requests::Request request;
    request.kind = Ev3Requests::PortsRead;
    noteRequest(portsRead().constData(), PortsReadSize, std::move(request));
}

bool Ev3::takePortTypes(const Ev3ReplyReader::Reply &reply)
{
    // A brick that cannot tell leaves the ports unread until the next try.
    if (reply.type != Ev3ReplyReader::ReplyOk || reply.globalSize < PortsGlobals)
        return false;
    bool moved = false;
    for (int i = 0; i < PortCount; ++i) {
        const int type = quint8(reply.globals[2 * i]);
        moved = moved || type != m_portTypes[i];
        m_portTypes[i] = type;
    }
    return moved;
}

bool Ev3::forgetPortTypes()
{
    bool known = false;
    for (int &type : m_portTypes) {
        known = known || type != Ev3Device::NotRead;
        type = Ev3Device::NotRead;
    }
    return known;
}

int Ev3::portType(int index) const
{
    return index >= 0 && index < PortCount ? m_portTypes[index] : int(Ev3Device::NotRead);
}

// Both timers are armed lazily: a request answered within its marks, the
// common case, costs neither a start nor a stop. A timer that fires early,
// for a request answered since, looks again and arms itself for what waits
// then; it is restarted only where it would fire too late.
void Ev3::watchRequests()
{
    if (m_phase != Phase::Connected)
        return;
    const qint64 now = m_clock.elapsed();
    if (m_requests.isEmpty()) {
        if (m_idleSince < 0)
            m_idleSince = now;
        if (!m_quiet->isActive())
            m_quiet->start(int(qMax<qint64>(0, m_idleSince + QuietInterval - now)));
        return;
    }
    m_idleSince = -1;
    // The next mark the oldest request's wait reaches.
    qint64 mark = DropAfter;
    if (!m_lagging)
        mark = HoldAfter;
    else if (!m_stale)
        mark = StaleAfter;
    const qint64 due = m_requests.oldest().sentAt + mark;
    if (m_watchdog->isActive() && m_watchdogDue <= due)
        return;
    m_watchdogDue = due;
    m_watchdog->start(int(qMax<qint64>(0, due - now)));
}

void Ev3::watchdogFired()
{
    if (m_phase != Phase::Connected || m_requests.isEmpty())
        return;
    const qint64 waited = m_clock.elapsed() - m_requests.oldest().sentAt;
    if (waited >= DropAfter) {
        qCWarning(lcEv3Link, "No reply from the EV3 for %d s", DropAfter / 1000);
        m_silentSerial = m_discovery->foundBrick().serial;
        m_silentDroppedAt = m_clock.elapsed();
        dropConnection(QLatin1String(replyTimeoutText));
        return;
    }
    if (waited >= HoldAfter)
        m_lagging = true;
    if (waited >= StaleAfter)
        setStale(true);
    watchRequests();
}

void Ev3::quietFired()
{
    // Asked since: armed again once nothing waits.
    if (m_phase != Phase::Connected || m_idleSince < 0)
        return;
    const qint64 idle = m_clock.elapsed() - m_idleSince;
    if (idle < QuietInterval) {
        m_quiet->start(int(QuietInterval - idle));
        return;
    }
    m_batteryDue = true;
    pumpReads();
}

void Ev3::setStale(bool stale)
{
    if (stale == m_stale)
        return;
    m_stale = stale;
    Q_EMIT staleChanged();
}

void Ev3::resetHealth()
{
    const bool known = !qIsNaN(m_batteryVoltage) || m_batteryPercent != -1 || roundTrip() != -1;
    m_batteryVoltage = qQNaN();
    m_batteryPercent = -1;
    m_roundTrip.reset();
    m_toldRoundTrip = -1;
    m_roundTripToldAt = -1;
    m_roundTripTimer->stop();
    if (known)
        Q_EMIT healthChanged();
}

void Ev3::noteRoundTrip(double sample)
{
    const qint64 now = m_clock.elapsed();
    m_roundTrip.add(sample, now);
    if (m_roundTripTimer->isActive())
        return;
    const int value = m_roundTrip.value();
    if (m_toldRoundTrip >= 0 && qAbs(value - m_toldRoundTrip) < RoundTripStep)
        return;
    const qint64 wait = m_roundTripToldAt < 0 ? 0 : m_roundTripToldAt + RoundTripInterval - now;
    if (wait > 0)
        m_roundTripTimer->start(int(wait));
    else
        tellRoundTrip();
}

void Ev3::tellRoundTrip()
{
    if (m_phase != Phase::Connected)
        return;
    const int value = m_roundTrip.value();
    if (value < 0 || (m_toldRoundTrip >= 0 && qAbs(value - m_toldRoundTrip) < RoundTripStep))
        return;
    m_toldRoundTrip = value;
    m_roundTripToldAt = m_clock.elapsed();
    Q_EMIT healthChanged();
}

void Ev3::writeToBrick(const char *data, qint64 size)
{
    qCDebug(lcEv3Frames).noquote()
        << "Frame sent:" << QByteArray::fromRawData(data, int(size)).toHex(' ');
    // QTcpSocket would keep the bytes until the next pass of the event loop
    // and only then write them. Once connected, and with nothing of ours still
    // queued ahead of them, give them to the kernel now; whatever it does not
    // take goes to the socket's buffer, which keeps the order from there on.
    if (size > 0 && m_socket->state() == QAbstractSocket::ConnectedState
        && m_socket->bytesToWrite() == 0) {
        const qintptr fd = m_socket->socketDescriptor();
        if (fd >= 0) {
            ssize_t sent;
            do {
                sent = ::send(int(fd), data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
            } while (sent < 0 && errno == EINTR);
            // On any other error the socket finds it again on its own write
            // and reports it as it always does.
            if (sent > 0) {
                m_written += quint64(sent);
                data += sent;
                size -= sent;
            }
        }
    }
    if (size <= 0)
        return;
    const qint64 queued = m_socket->write(data, size);
    if (queued > 0)
        m_written += quint64(queued);
}

qint64 Ev3::unsentBytes() const
{
    return m_socket->bytesToWrite();
}

bool Ev3::hasSent(quint64 position) const
{
    return position + quint64(unsentBytes()) <= m_written;
}

QByteArray Ev3::readResponse()
{
    if (m_phase != Phase::Connected)
        return QByteArray();
    // What we read here bypasses the reply handler, including the bytes it has
    // buffered but not yet cut into a reply.
    QByteArray bytes = m_replies.takePending();
    if (bytes.isEmpty() && m_socket->bytesAvailable() == 0) {
        m_readingResponse = true;
        m_socket->waitForReadyRead(UnlockTimeout);
        m_readingResponse = false;
    }
    bytes.append(m_socket->readAll());
    return bytes;
}

void Ev3::handleReadyRead()
{
    if (m_phase == Phase::Unlocking)
        readUnlockAnswer();
    else
        handleReplies();
}

void Ev3::handleReplies()
{
    // Outside Connected the bytes stay in the socket.
    if (m_phase != Phase::Connected || m_readingResponse)
        return;
    // Straight into the reader's buffer, which keeps its capacity: no new
    // array per read.
    for (qint64 available = m_socket->bytesAvailable(); available > 0;
         available = m_socket->bytesAvailable()) {
        const int chunk = int(qMin<qint64>(available, 64 * 1024));
        char *tail = m_replies.beginAppend(chunk);
        const qint64 got = m_socket->read(tail, chunk);
        m_replies.endAppend(int(qMax<qint64>(got, 0)));
        if (got <= 0)
            break;
    }
    bool heard = false;
    Ev3ReplyReader::Reply reply;
    while (m_phase == Phase::Connected && m_replies.next(&reply)) {
        qCDebug(lcEv3Frames).noquote()
            << QStringLiteral("Reply: counter %1, type 0x%2, globals %3")
                   .arg(reply.id)
                   .arg(reply.type, 2, 16, QLatin1Char('0'))
                   .arg(QString::fromLatin1(
                       QByteArray::fromRawData(reply.globals, reply.globalSize).toHex(' ')));
        // The brick answers in order: this reply is for the oldest request
        // waiting, or the stream is not what it seems.
        if (m_requests.isEmpty()) {
            replyStreamBroken(QStringLiteral("a reply with message counter %1, where no request "
                                             "waits")
                                  .arg(reply.id));
            return;
        }
        if (reply.id != m_requests.oldest().counter) {
            replyStreamBroken(QStringLiteral("a reply with message counter %1, where the oldest "
                                             "request waiting has %2")
                                  .arg(reply.id)
                                  .arg(m_requests.oldest().counter));
            return;
        }
        heard = true;
        settle(m_requests.takeOldest(), reply);
    }
    if (m_phase != Phase::Connected)
        return;
    if (m_replies.isLost()) {
        if (m_replies.lostType() >= 0)
            replyStreamBroken(QString::asprintf("a reply of type 0x%02x (length %d); "
                                                "the EV3 answers only with 0x02 and 0x04",
                                                m_replies.lostType(), m_replies.lostLength()));
        else
            replyStreamBroken(QStringLiteral("a reply of length %1, where %2 to %3 fit")
                                  .arg(m_replies.lostLength())
                                  .arg(Ev3ReplyReader::MinLength)
                                  .arg(m_replies.maxLength()));
        return;
    }
    if (!heard)
        return;
    // The brick is keeping up again: what waited goes out, newest state first
    // in line, then the next turn's reads.
    m_lagging = false;
    setStale(false);
    if (m_phase != Phase::Connected)
        return;
    releaseFrames();
    pumpReads();
    watchRequests();
}

void Ev3::replyStreamBroken(const QString &why)
{
    qCWarning(lcEv3Link).noquote() << "EV3 reply stream lost:" << why;
    dropConnection(QLatin1String(streamLostText));
}

void Ev3::settle(Ev3Requests::Request request, const Ev3ReplyReader::Reply &reply)
{
    noteRoundTrip(double(m_clock.elapsed() - request.sentAt));
    if (request.isRead())
        m_readInFlight = false;
    const bool ok = reply.type == Ev3ReplyReader::ReplyOk;
    switch (request.kind) {
    case Ev3Requests::BatteryRead:
        if (takeBatteryFigures(reply))
            Q_EMIT healthChanged();
        return; // the link's own read: nothing for the components
    case Ev3Requests::PortsRead:
        if (takePortTypes(reply))
            Q_EMIT portTypesChanged();
        return;
    case Ev3Requests::BatchRead: {
        const int count = request.batch.size();
        if (!ok || reply.globalSize < Ev3ReplyReader::ValueSize * count) {
            // One of them the brick cannot do: ask each alone, so that the
            // others go on reading and the failing one is told.
            qCDebug(lcEv3Link) << "Direct command failed, message counter" << reply.id
                               << "- asking its" << count << "reads one at a time";
            m_singleReads += request.batch;
            return;
        }
        // Taken out first: a listener may end the connection, and the reader
        // with it.
        float values[MaxBatch];
        for (int i = 0; i < count; ++i) {
            const quint32 bits
                = qFromLittleEndian<quint32>(reply.globals + Ev3ReplyReader::ValueSize * i);
            std::memcpy(&values[i], &bits, sizeof bits);
        }
        for (int i = 0; i < count && m_phase == Phase::Connected; ++i) {
            const quint16 id = request.batch.at(i).counter;
            Q_EMIT readyRead(id, values[i]);
            Q_EMIT requestSettled(id);
        }
        return;
    }
    case Ev3Requests::SensorRead:
    case Ev3Requests::Other:
        break;
    }
    if (ok) {
        if (reply.hasValue)
            Q_EMIT readyRead(reply.id, reply.value);
    } else {
        qCDebug(lcEv3Link) << "Direct command failed, message counter" << reply.id;
    }
    Q_EMIT requestSettled(reply.id);
}

bool Ev3::takeBatteryFigures(const Ev3ReplyReader::Reply &reply)
{
    if (reply.type != Ev3ReplyReader::ReplyOk || reply.globalSize < BatteryGlobals)
        return false;
    float volts;
    const quint32 bits = qFromLittleEndian<quint32>(reply.globals);
    std::memcpy(&volts, &bits, sizeof volts);
    const int percent = qint8(reply.globals[4]);
    const bool moved = !sameFigure(volts, m_batteryVoltage) || percent != m_batteryPercent;
    m_batteryVoltage = volts;
    m_batteryPercent = percent;
    return moved;
}

bool Ev3::awaitsReply(quint16 counter) const
{
    if (m_requests.awaits(counter))
        return true;
    for (const Ev3Requests::Read &read : m_dueReads) {
        if (read.counter == counter)
            return true;
    }
    for (const Ev3Requests::Read &read : m_singleReads) {
        if (read.counter == counter)
            return true;
    }
    return false;
}

qint64 Ev3::unansweredFor() const
{
    if (m_state != Connected || m_requests.isEmpty())
        return -1;
    return m_clock.elapsed() - m_requests.oldest().sentAt;
}
