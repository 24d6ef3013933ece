#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The beacon's rules read plainly, for clarity rather than speed: a datagram
// is a beacon when it starts with "Serial-Number: ", has a serial there (the
// twelve bytes after it, cut at a NUL or a line end) and a line that is
// "Protocol: EV3" once its blanks are trimmed; the name is the rest of the
// first "Name: " line, its CR dropped and cut at a NUL. This is also how the
// discovery parsed beacons before it did so in one pass: the fuzzer checks the
// parser against it, and the bench measures the parser beside it.
namespace plainbeacon {

inline QByteArray serialOf(const QByteArray &datagram)
{
    QByteArray serial = datagram.mid(15, 12);
    for (const char end : {'\0', '\r', '\n'}) {
        const int at = serial.indexOf(end);
        if (at >= 0)
            serial.truncate(at);
    }
    return serial;
}

inline QString nameOf(const QByteArray &datagram)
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

inline bool isBeacon(const QByteArray &datagram)
{
    if (!datagram.startsWith("Serial-Number: ") || serialOf(datagram).isEmpty())
        return false;
    for (const QByteArray &line : datagram.split('\n')) {
        if (line.trimmed() == "Protocol: EV3")
            return true;
    }
    return false;
}

// The whole parse: serial and name filled in for a beacon.
inline bool parse(const QByteArray &datagram, QString *serial, QString *name)
{
    if (!isBeacon(datagram))
        return false;
    *name = nameOf(datagram);
    *serial = QString::fromUtf8(serialOf(datagram));
    return true;
}

} // namespace plainbeacon
