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
#include <poll.h>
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
const char replyTimeoutText[] = "No reply from the EV3 for 3 s.";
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
    , m_replyDeadline(new QTimer(this))
    , m_quiet(new QTimer(this))
    , m_batteryVoltage(qQNaN())
{
    std::fill(std::begin(m_portTypes), std::end(m_portTypes), int(Ev3Device::NotRead));
    m_clock.start();
    connect(m_discovery, &Ev3Discovery::brickFound, this, &Ev3::connectToBrick);
    connect(m_socket, &QTcpSocket::stateChanged, this, &Ev3::updateState);
    connect(m_socket, &QTcpSocket::readyRead, this, &Ev3::handleReplies);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &Ev3::updateError);

    m_replyDeadline->setSingleShot(true);
    m_replyDeadline->setTimerType(Qt::PreciseTimer);
    connect(m_replyDeadline, &QTimer::timeout, this, &Ev3::replyDeadlinePassed);
    m_quiet->setSingleShot(true);
    m_quiet->setInterval(QuietInterval);
    connect(m_quiet, &QTimer::timeout, this, &Ev3::readBattery);
}

Ev3::~Ev3()
{
    // Announced while the link still exists; the sockets go with it, as its
    // children, and nothing they report then reaches it any more.
    disconnect();
}

void Ev3::searchAndConnect()
{
    if (m_state > Disconnected)
        return;
    m_trouble = NoTrouble;
    setState(Searching);
    m_serialNumber = QString();
    if (m_discovery->start()) {
        m_bindFailureLog.reset();
        return;
    }
    // Nobody would ever hear a beacon: say why, and fall back below Searching
    // so that the module's retry tries again until the port is free. The
    // retry comes every second; the log hears of it once a minute.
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
    setState(Disconnected);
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
    if (m_state != Connecting || m_trouble != NoTrouble)
        return;
    // A brick serves one client: one that another client holds closes the
    // connection before it answers the unlock.
    if (m_unlocking && !m_unlockHeard && m_socket->bytesAvailable() == 0
        && error == QAbstractSocket::RemoteHostClosedError)
        setTrouble(BrickBusy);
}

void Ev3::disconnect()
{
    m_serialNumber = QString();
    // Asked to let go: no more beacons are heard either, until the next search.
    m_discovery->stop();
    switch (m_state) {
    case Searching:
        setState(Disconnected);
        break;
    case Connected:
        // The socket's closing and unconnected states carry us on from here.
        m_socket->disconnectFromHost();
        break;
    default:
        break;
    }
}

void Ev3::setState(ConnectionState state, const QString &reason)
{
    if (state == m_state)
        return;
    const ConnectionState previous = m_state;
    m_state = state;
    bool portsForgotten = false;
    if (previous == Connected) {
        portsForgotten = forgetPortTypes();
        // Nothing asked on this connection will be answered now, and the
        // next one starts a reply stream of its own.
        m_requests.clear();
        m_replies.clear();
        m_replyDeadline->stop();
        m_quiet->stop();
        m_deadlineFor = -1;
    }
    if (state == Connected) {
        m_trouble = NoTrouble;
        m_replies.clear();
        m_replies.setMaxLength(Ev3ReplyReader::MinLength + BatteryGlobals);
        m_batteryReadAt = -1;
        m_portsReadAt = -1;
        watchRequests();
    }
    Q_EMIT connectionStateChanged();
    if (portsForgotten)
        Q_EMIT portTypesChanged();

    if (state == Disconnected
        && (previous == Connecting || previous == Connected || previous == Disconnecting)) {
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
    setState(Connecting);
    qCDebug(lcEv3Link) << "Connecting to" << address.toString() << "(SN=" << m_serialNumber
                       << ") on port 5555";
    m_socket->connectToHost(address, BrickPort, QIODevice::ReadWrite);
}

void Ev3::updateState(QAbstractSocket::SocketState state)
{
    switch (state) {
    case QAbstractSocket::UnconnectedState:
        noteAttemptError(m_socket->error());
        setState(Disconnected, lossReason());
        break;
    case QAbstractSocket::HostLookupState:
    case QAbstractSocket::ConnectingState:
        setState(Connecting);
        break;
    case QAbstractSocket::ConnectedState:
    case QAbstractSocket::BoundState:
        unlockConnection();
        break;
    case QAbstractSocket::ClosingState:
        setState(Disconnecting);
        break;
    case QAbstractSocket::ListeningState:
    default:
        setState(Unknown);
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

void Ev3::unlockConnection()
{
    if (m_state == Connected) {
        clearError(); // connected again: no second handshake
        return;
    }
    // A command that wants no reply is not acknowledged at once by the
    // brick; Nagle's algorithm would hold the next small frame back until
    // the delayed acknowledgement arrives, some 40 ms later.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // A small kernel send buffer: what a slow brick has not read yet waits
    // in the module, where the link sees it, rather than by the thousand
    // bytes in the kernel ahead of the next motor command.
    m_socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, SendBufferSize);

    QByteArray rest;
    m_unlocking = true;
    m_unlockHeard = false;
    m_unlockRefused = false;
    const bool unlocked = unlock(&rest);
    m_unlocking = false;
    if (unlocked) {
        setState(Connected);
        clearError();
        // What came after the answer's blank line begins the reply stream.
        if (m_state == Connected && !rest.isEmpty())
            m_replies.append(rest);
        handleReplies();
        return;
    }
    // A drop during the wait has already made us Disconnected (and said
    // why); then only the text follows.
    if (m_trouble == NoTrouble && m_socket->state() == QAbstractSocket::ConnectedState)
        setTrouble(m_unlockRefused ? UnlockRefused : UnlockUnanswered);
    setState(Disconnected,
             m_trouble == NoTrouble ? QLatin1String(unlockFailedText) : troubleText());
    setError(QLatin1String(unlockFailedText));
    // Leave no half-open connection behind: the next search must start from a
    // clean socket rather than ask a connected one to connect again. The abort
    // reports UnconnectedState, which maps to the Disconnected we already hold.
    m_socket->abort();
    clearError();
}

bool Ev3::unlock(QByteArray *rest)
{
    qCDebug(lcEv3Link) << "Sending unlock message";
    const QByteArray request
        = QStringLiteral("GET /target?sn=%1 VMTP1.0\nProtocol: EV3").arg(m_serialNumber).toLatin1();
    m_socket->write(request);

    // The state is still Connecting here, so the reply handler leaves the
    // answer in the socket for us. It may come in pieces; all of them count
    // within the one wait.
    const qint64 deadline = m_clock.elapsed() + UnlockTimeout;
    QByteArray answer;
    if (m_socket->bytesAvailable() > 0 || m_socket->waitForReadyRead(UnlockTimeout)) {
        for (;;) {
            answer += m_socket->readAll();
            if (!answer.isEmpty())
                m_unlockHeard = true;
            const int end = blankLineEnd(answer);
            if (end >= 0) {
                *rest = answer.mid(end);
                answer.truncate(end);
                break;
            }
            if (answer.size() >= acceptWord.size() && !answer.startsWith(acceptWord))
                break; // a refusal, however it goes on
            if (answer.size() > MaxUnlockAnswer || !waitForUnlockAnswer(deadline))
                break; // judged on what has come
        }
    }
    if (answer.startsWith(acceptWord) && m_socket->state() == QAbstractSocket::ConnectedState) {
        qCDebug(lcEv3Link) << "Connection confirmed";
        return true;
    }
    // An answer that could still have become "Accept" was cut short, not
    // refused.
    m_unlockRefused = !answer.isEmpty() && !acceptWord.startsWith(answer.left(acceptWord.size()));
    qCDebug(lcEv3Link) << "Unlock failed";
    return false;
}

bool Ev3::waitForUnlockAnswer(qint64 deadline)
{
    const qintptr fd = m_socket->socketDescriptor();
    if (fd < 0 || m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    // On the descriptor, not with waitForReadyRead(): that reports its own
    // expiry as a timeout error of the connection, and an answer that has
    // begun and then stops is judged, not an error.
    pollfd readable = {int(fd), POLLIN, 0};
    int ready = 0;
    for (;;) {
        const qint64 remaining = deadline - m_clock.elapsed();
        if (remaining <= 0)
            return false;
        ready = ::poll(&readable, 1, int(remaining));
        if (ready >= 0 || errno != EINTR)
            break;
    }
    // The socket takes the bytes, or finds the end of the stream, as it does
    // on its own notification.
    return ready > 0 && m_socket->waitForReadyRead(0);
}

void Ev3::dropConnection(const QString &reason)
{
    setError(reason);
    // The abort reports UnconnectedState at once: Disconnected, with reason.
    m_socket->abort();
}

void Ev3::sendCommand(const QByteArray &payload, bool noReply)
{
    if (m_state != Connected)
        return;
    if (payload.size() > MaxPayload) {
        qCWarning(lcEv3Link) << "Ev3: dropping a command of" << payload.size()
                             << "bytes; a frame holds at most" << MaxPayload;
        return;
    }
    // Built on the stack: a command costs no allocation on its way out.
    char frame[CommandHeaderSize + MaxPayload] = {};
    qToLittleEndian<quint16>(quint16(payload.size() + CommandHeaderSize - 2), frame);
    frame[4] = noReply ? DirectCommandNoReply : DirectCommandReply;
    std::memcpy(frame + CommandHeaderSize, payload.constData(), size_t(payload.size()));
    writeToBrick(frame, CommandHeaderSize + payload.size());
    if (!noReply)
        noteRequest(frame, CommandHeaderSize + payload.size());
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
    noteRequest(frame.constData(), frame.size());
}

void Ev3::noteRequest(const char *frame, qint64 size)
{
    // Only what went out on a live connection can be answered.
    if (m_state != Connected || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    if (size < CommandHeaderSize || frame[4] != DirectCommandReply)
        return;
    const quint16 counter = qFromLittleEndian<quint16>(frame + 2);
    const int globals = qFromLittleEndian<quint16>(frame + 5) & GlobalBytesMask;
    // A reply is never longer than the longest one asked for.
    if (Ev3ReplyReader::MinLength + globals > m_replies.maxLength())
        m_replies.setMaxLength(Ev3ReplyReader::MinLength + globals);
    m_requests.add({m_clock.elapsed(), counter, false});
    watchRequests();
}

void Ev3::readBattery()
{
    if (m_state != Connected)
        return;
    writeToBrick(BatteryRead, sizeof BatteryRead);
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    m_batteryReadAt = m_clock.elapsed();
    m_requests.add({m_batteryReadAt, 0, true});
    watchRequests();
}

void Ev3::readPorts()
{
    if (m_state != Connected)
        return;
    if (Ev3ReplyReader::MinLength + PortsGlobals > m_replies.maxLength())
        m_replies.setMaxLength(Ev3ReplyReader::MinLength + PortsGlobals);
    writeToBrick(portsRead().constData(), PortsReadSize);
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    m_portsReadAt = m_clock.elapsed();
    Ev3Requests::Request request;
    request.sentAt = m_portsReadAt;
    request.ports = true;
    m_requests.add(request);
    watchRequests();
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

void Ev3::watchRequests()
{
    if (m_state != Connected)
        return;
    if (m_requests.isEmpty()) {
        m_replyDeadline->stop();
        m_deadlineFor = -1;
        if (!m_quiet->isActive())
            m_quiet->start();
        return;
    }
    m_quiet->stop();
    const qint64 sentAt = m_requests.oldest().sentAt;
    if (m_replyDeadline->isActive() && sentAt == m_deadlineFor)
        return;
    m_deadlineFor = sentAt;
    m_replyDeadline->start(int(qMax<qint64>(0, sentAt + ReplyTimeout - m_clock.elapsed())));
}

void Ev3::replyDeadlinePassed()
{
    if (m_state != Connected || m_requests.isEmpty())
        return;
    if (m_clock.elapsed() - m_requests.oldest().sentAt < ReplyTimeout) {
        m_deadlineFor = -1;
        watchRequests();
        return;
    }
    qCWarning(lcEv3Link, "No reply from the EV3 for 3 s");
    dropConnection(QLatin1String(replyTimeoutText));
}

void Ev3::resetHealth()
{
    const bool known = !qIsNaN(m_batteryVoltage) || m_batteryPercent != -1 || roundTrip() != -1;
    m_batteryVoltage = qQNaN();
    m_batteryPercent = -1;
    m_requests.resetRoundTrip();
    if (known)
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
    if (m_state != Connected)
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

void Ev3::handleReplies()
{
    // Outside Connected the bytes stay in the socket: the handshake reads the
    // unlock answer from there.
    if (m_state != Connected || m_readingResponse)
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
    Ev3ReplyReader::Reply reply;
    while (m_state == Connected && m_replies.next(&reply)) {
        qCDebug(lcEv3Frames).noquote()
            << QStringLiteral("Reply: counter %1, type 0x%2, globals %3")
                   .arg(reply.id)
                   .arg(reply.type, 2, 16, QLatin1Char('0'))
                   .arg(QString::fromLatin1(
                       QByteArray::fromRawData(reply.globals, reply.globalSize).toHex(' ')));
        const int roundTripBefore = roundTrip();
        Ev3Requests::Request request;
        const bool settled = m_requests.settle(reply.id, m_clock.elapsed(), &request);
        bool healthMoved = roundTrip() != roundTripBefore;
        if (settled && request.battery) {
            if (takeBatteryFigures(reply))
                healthMoved = true;
            if (healthMoved)
                Q_EMIT healthChanged();
            continue; // the link's own read: nothing for the components
        }
        if (settled && request.ports) {
            if (healthMoved)
                Q_EMIT healthChanged();
            if (takePortTypes(reply))
                Q_EMIT portTypesChanged();
            continue; // the link's own read too
        }
        if (healthMoved)
            Q_EMIT healthChanged();
        if (reply.type == Ev3ReplyReader::ReplyOk) {
            if (reply.hasValue)
                Q_EMIT readyRead(reply.id, reply.value);
        } else {
            qCDebug(lcEv3Link) << "Direct command failed, message counter" << reply.id;
        }
        if (settled)
            Q_EMIT requestSettled(reply.id);
    }
    if (m_state != Connected)
        return;
    if (m_replies.isLost()) {
        if (m_replies.lostType() >= 0)
            qCWarning(lcEv3Link,
                      "EV3 reply stream lost: a reply of type 0x%02x (length %d); "
                      "the EV3 answers only with 0x02 and 0x04",
                      m_replies.lostType(), m_replies.lostLength());
        else
            qCWarning(lcEv3Link, "EV3 reply stream lost: a reply of length %d, where %d to %d fit",
                      m_replies.lostLength(), Ev3ReplyReader::MinLength, m_replies.maxLength());
        dropConnection(QLatin1String(streamLostText));
        return;
    }
    // The ports too, more often: a sensor plugged in or out shows soon.
    if (!m_requests.awaitsPorts()
        && (m_portsReadAt < 0 || m_clock.elapsed() - m_portsReadAt >= PortsInterval))
        readPorts();
    // The battery stays current while others ask too: one read of it now and
    // then among theirs, sent here rather than inside a caller's send.
    if (!m_requests.awaitsBattery()
        && (m_batteryReadAt < 0 || m_clock.elapsed() - m_batteryReadAt >= BatteryInterval))
        readBattery();
    else
        watchRequests();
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
    return m_requests.awaits(counter);
}

qint64 Ev3::unansweredFor() const
{
    if (m_state != Connected || m_requests.isEmpty())
        return -1;
    return m_clock.elapsed() - m_requests.oldest().sentAt;
}
