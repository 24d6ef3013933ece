#pragma once

#include <QFile>
#include <QProcess>
#include <QStringList>

#include <sys/stat.h>

// A virtual LAN inside the test's private network namespace: a veth pair,
// room0 holding the bricks' addresses, room1 the modules' side, both in one
// /24 with its broadcast address, as in a classroom.
namespace privatelan {

inline bool runIp(const QStringList &arguments)
{
    QProcess ip;
    ip.setProcessChannelMode(QProcess::ForwardedChannels);
    ip.start(QStringLiteral("ip"), arguments);
    return ip.waitForFinished(5000) && ip.exitStatus() == QProcess::NormalExit
        && ip.exitCode() == 0;
}

inline QStringList interfaces()
{
    QFile dev(QStringLiteral("/proc/self/net/dev"));
    QStringList names;
    if (!dev.open(QIODevice::ReadOnly))
        return names;
    for (const QByteArray &line : dev.readAll().split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0)
            names << QString::fromLatin1(line.left(colon).trimmed());
    }
    return names;
}

// Why the LAN may not be built here; empty when it may. It is built only in a
// namespace of our own, one with nothing but loopback in it: netns-run gives
// one; where it cannot, the test does not touch the machine's network.
inline QString whyNot()
{
    struct stat self
    {
    }, init{};
    if (::stat("/proc/1/ns/net", &init) == 0 && ::stat("/proc/self/ns/net", &self) == 0
        && self.st_ino == init.st_ino)
        return QStringLiteral("not in a private network namespace");
    QStringList present = interfaces();
    present.removeAll(QStringLiteral("lo"));
    if (!present.isEmpty())
        return QStringLiteral("this network namespace is not private (it has more than loopback)");
    return QString();
}

// Builds the pair with each of bricks (dotted quads of one /24) on room0 and
// modules on room1.
inline bool build(const QStringList &bricks, const QString &modules)
{
    if (!runIp({"link", "add", "room0", "type", "veth", "peer", "name", "room1"})
        || !runIp({"link", "set", "room0", "up"}) || !runIp({"link", "set", "room1", "up"}))
        return false;
    for (const QString &brick : bricks) {
        if (!runIp({"addr", "add", brick + "/24", "brd", "+", "dev", "room0"}))
            return false;
    }
    return runIp({"addr", "add", modules + "/24", "brd", "+", "dev", "room1"});
}

} // namespace privatelan
