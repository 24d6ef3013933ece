#pragma once

#include <QHostAddress>
#include <QObject>
#include <QTimer>

class EventLog;
class QUdpSocket;

struct BeaconConfig
{
    QString serial;
    QString name;
    QHostAddress to;
    quint16 toPort = 3015;
    QHostAddress localAddress;
    quint16 fromPort = 5555;
    quint16 advertisedPort = 5555;
    int intervalMs = 10000;
};

// The brick's discovery beacon, and the datagram sockets on which clients
// answer it: the beacon's source port and the advertised port both count.
class Beacon : public QObject
{
    Q_OBJECT
public:
    Beacon(const BeaconConfig &config, EventLog *log, QObject *parent = nullptr);

    bool start(QString *error); // binds the sockets
    void begin(); // sends the first beacon and starts the interval
    void sendNow();
    // A stalled brick sends none; resumed, the next goes out one interval later.
    void pause();
    void resume();

    QByteArray text() const;

Q_SIGNALS:
    void answered(const QHostAddress &from, quint16 port);

private:
    bool bind(QUdpSocket *socket, quint16 port, QString *error);
    void readAnswers(QUdpSocket *socket);

    BeaconConfig m_config;
    EventLog *m_log;
    QUdpSocket *m_socket;
    QUdpSocket *m_advertisedSocket = nullptr;
    QTimer m_timer;
    bool m_begun = false;
};
