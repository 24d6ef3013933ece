#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QUdpSocket>

#include <memory>

namespace support {

// The datagram a brick broadcasts to say it is there.
inline QByteArray beacon(const QByteArray &serial, const QByteArray &name)
{
    return "Serial-Number: " + serial + "\r\nPort: 5555\r\nName: " + name + "\r\nProtocol: EV3\r\n";
}

// A brick that only beacons, from an address of its own on loopback
// (127.0.0.2, 127.0.0.3, ...: the whole of 127/8 is local).
struct Beaconer
{
    static constexpr quint16 DiscoveryPort = 3015;

    QByteArray serial;
    QByteArray name;
    QHostAddress address;
    std::unique_ptr<QUdpSocket> socket = std::make_unique<QUdpSocket>();

    Beaconer(const QByteArray &serial, const QByteArray &name, const char *address)
        : serial(serial)
        , name(name)
        , address(QString::fromLatin1(address))
    {
        socket->bind(this->address, 0);
    }
    void send(const QHostAddress &to = QHostAddress::LocalHost) const
    {
        socket->writeDatagram(beacon(serial, name), to, DiscoveryPort);
    }
};

} // namespace support
