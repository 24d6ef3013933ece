// Feeds the discovery's beacon parser arbitrary datagrams, as anyone on the
// LAN may send them to UDP 3015, and checks it against a plain reading of
// the beacon's rules, written for clarity rather than speed: a datagram is a
// beacon when it starts with "Serial-Number: ", has a serial there (the
// twelve bytes after it, cut at a NUL or a line end) and a line that is
// "Protocol: EV3" once its blanks are trimmed; the name is the rest of the
// first "Name: " line, its CR dropped and cut at a NUL. The parser must
// agree on every datagram, name and serial included.
//
// Input: one datagram.

#include "ev3discovery.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

QByteArray serialOf(const QByteArray &datagram)
{
    QByteArray serial = datagram.mid(15, 12);
    for (const char end : {'\0', '\r', '\n'}) {
        const int at = serial.indexOf(end);
        if (at >= 0)
            serial.truncate(at);
    }
    return serial;
}

QString nameOf(const QByteArray &datagram)
{
    for (QByteArray line : datagram.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.startsWith("Name: "))
            continue;
        line.remove(0, 6);
        const int nul = line.indexOf('\0');
        if (nul >= 0)
            line.truncate(nul);
        return QString::fromUtf8(line);
    }
    return QString();
}

bool isBeacon(const QByteArray &datagram)
{
    if (!datagram.startsWith("Serial-Number: ") || serialOf(datagram).isEmpty())
        return false;
    for (const QByteArray &line : datagram.split('\n')) {
        if (line.trimmed() == "Protocol: EV3")
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray datagram(reinterpret_cast<const char *>(data), int(size));
    QString serial;
    QString name;
    const bool beacon = Ev3Discovery::parseBeacon(datagram, &serial, &name);
    check(beacon == isBeacon(datagram));
    if (!beacon)
        return 0;
    check(serial == QString::fromUtf8(serialOf(datagram)));
    check(!serial.isEmpty());
    check(name == nameOf(datagram));
    return 0;
}
