#pragma once

#include <QAbstractSocket>
#include <QHostAddress>
#include <QObject>
#include <QString>

class QTimer;
class QUdpSocket;

// Finds an EV3 by its beacon: listens on UDP port 3015, answers the first
// beacon it handles with the datagram "1" (which opens the brick's TCP port)
// and reports the brick. One search at a time; a found brick ends it.
class Ev3Discovery : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 Port = 3015;
    // A search that has heard no beacon for this long says what to check.
    static constexpr int SilenceHintDelay = 15000; // ms

    explicit Ev3Discovery(QObject *parent = nullptr);

    // Starts a search: listens for beacons. False when the port cannot be
    // bound (error() and errorString() say why); nothing listens then.
    bool start();
    // Ends the search; no beacon is handled after it.
    void stop();
    bool isListening() const;

    QAbstractSocket::SocketError error() const;
    QString errorString() const;

public Q_SLOTS:
    // Reads every pending datagram; the last beacon among them is the brick
    // that is answered and reported.
    void readDatagrams();

Q_SIGNALS:
    void brickFound(const QHostAddress &address, const QString &serialNumber);

private:
    QUdpSocket *m_socket;
    QTimer *m_silenceHint;
};
