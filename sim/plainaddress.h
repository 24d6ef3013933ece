#pragma once

#include <QHostAddress>

// A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d; compare and show
// them as the plain IPv4 addresses they are.
inline QHostAddress plainAddress(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}
