/*
 * Announces a brick over UDP and reports the datagrams that clients send back. start() binds the
 * sockets and has to succeed before begin() sends the first text and starts the interval timer;
 * from then on the timer drives sendNow(), and readyRead on either socket leads to readAnswers().
 * Both directions use text(): it is what goes out and what an incoming datagram is compared with.
 * Answers are logged and also passed on through answered().
 */
#include "beacon.h"

#include "eventlog.h"
#include "plainaddress.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

Beacon::Beacon(const BeaconConfig &config, EventLog *log, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_log(log)
    , m_socket(new QUdpSocket(this))
{
    connect(m_socket, &QUdpSocket::readyRead, this, [this] { readAnswers(m_socket); });
    connect(&m_timer, &QTimer::timeout, this, &Beacon::sendNow);
}

QByteArray Beacon::text() const
{
    return QStringLiteral("Serial-Number: %1\r\nPort: %2\r\nName: %3\r\nProtocol: EV3\r\n")
        .arg(m_config.serial)
        .arg(m_config.advertisedPort)
        .arg(m_config.name)
        .toUtf8();
}

bool Beacon::bind(QUdpSocket *socket, quint16 port, QString *error)
{
    if (socket->bind(m_config.localAddress, port,
                     QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint))
        return true;
    *error = QStringLiteral("cannot bind UDP port %1: %2").arg(port).arg(socket->errorString());
    return false;
}

// Stops at the first socket that cannot be bound, with the reason in *error. The comparison below
// uses the port really bound, since a fromPort of 0 lets the system pick one: with both ports 5555
// one socket serves, with 0 and 5555 there are normally two.
bool Beacon::start(QString *error)
{
    if (!bind(m_socket, m_config.fromPort, error))
        return false;
    // A client may answer to the port that the beacon advertises rather than
    // to the beacon's source port; listen there too when they differ.
    if (m_config.advertisedPort != m_socket->localPort()) {
        m_advertisedSocket = new QUdpSocket(this);
        connect(m_advertisedSocket, &QUdpSocket::readyRead, this,
                [this] { readAnswers(m_advertisedSocket); });
        if (!bind(m_advertisedSocket, m_config.advertisedPort, error))
            return false;
    }
    return true;
}

void Beacon::begin()
{
    // Remembered for resume(), which must not start the timer of a beacon that has not begun.
    m_begun = true;
    sendNow();
    if (m_config.intervalMs > 0)
        m_timer.start(m_config.intervalMs);
}

void Beacon::pause()
{
    m_timer.stop();
}

void Beacon::resume()
{
    if (m_begun && m_config.intervalMs > 0)
        m_timer.start(m_config.intervalMs);
}

void Beacon::sendNow()
{
    const QByteArray datagram = text();
    const qint64 sent = m_socket->writeDatagram(datagram, m_config.to, m_config.toPort);
    QJsonObject fields{{QStringLiteral("to"), m_config.to.toString()},
                       {QStringLiteral("port"), m_config.toPort},
                       {QStringLiteral("from_port"), m_socket->localPort()},
                       {QStringLiteral("bytes"), int(datagram.size())}};
    // A failed write gives -1 and so lands here too; the timer keeps running, and the next
    // interval tries again.
    if (sent != datagram.size()) {
        fields.insert(QStringLiteral("reason"),
                      QStringLiteral("beacon not sent: %1").arg(m_socket->errorString()));
        m_log->write(QStringLiteral("fault"), fields);
        return;
    }
    m_log->write(QStringLiteral("beacon"), fields);
}

void Beacon::readAnswers(QUdpSocket *socket)
{
    // Drained to the end, because QUdpSocket does not emit readyRead again while a datagram is
    // left unread.
    while (socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket->receiveDatagram();
        if (!datagram.isValid())
            break;
        // Our own beacon comes back when it was sent to an address of this host
        // on a port we listen on; it is not an answer.
        if (datagram.data() == text() && datagram.senderPort() == m_socket->localPort())
            continue;
        const QHostAddress from = plainAddress(datagram.senderAddress());
        m_log->write(QStringLiteral("answer"),
                     {{QStringLiteral("from"), from.toString()},
                      {QStringLiteral("port"), datagram.senderPort()},
                      {QStringLiteral("on_port"), socket->localPort()},
                      {QStringLiteral("hex"), EventLog::hex(datagram.data())}});
        Q_EMIT answered(from, quint16(datagram.senderPort()));
    }
}
