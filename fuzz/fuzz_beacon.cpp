// Feeds the discovery's beacon parser arbitrary datagrams, as anyone on the
// LAN may send them to UDP 3015, and checks it against a plain reading of
// the beacon's rules (plainbeacon.h). The parser must agree on every
// datagram, name and serial included.
//
// Input: one datagram.

#include "ev3discovery.h"
#include "plainbeacon.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray datagram(reinterpret_cast<const char *>(data), int(size));
    QString serial;
    QString name;
    const bool beacon = Ev3Discovery::parseBeacon(datagram, &serial, &name);
    check(beacon == plainbeacon::isBeacon(datagram));
    if (!beacon)
        return 0;
    check(serial == QString::fromUtf8(plainbeacon::serialOf(datagram)));
    check(!serial.isEmpty());
    check(name == plainbeacon::nameOf(datagram));
    return 0;
}
