// What parsing one beacon costs, side by side: the discovery's parser as it
// is (one pass, nothing copied but the fields) and as it was (the datagram
// split into lines twice, and its serial cut from a copy), on a brick's own
// beacon and on a datagram that is no beacon.
//
//   build/bench/bench_beaconparse --benchmark_repetitions=10
//   --benchmark_report_aggregates_only=true

#include "ev3discovery.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <benchmark/benchmark.h>

namespace {

const QByteArray brickBeacon("Serial-Number: 0016535D7E2D\r\nPort: 5555\r\nName: EV3\r\n"
                             "Protocol: EV3\r\n");
const QByteArray stray("Serial-Number: 0016535D7E2D\r\nPort: 5555\r\nName: EV3\r\n"
                       "Protocol: NXT\r\n");

// The parser as it was.
QByteArray serialBefore(const QByteArray &datagram)
{
    QByteArray serial = datagram.mid(15, 12);
    for (const char end : {'\0', '\r', '\n'}) {
        const int at = serial.indexOf(end);
        if (at >= 0)
            serial.truncate(at);
    }
    return serial;
}

QString nameBefore(const QByteArray &datagram)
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

bool parseBefore(const QByteArray &datagram, QString *serial, QString *name)
{
    if (!datagram.startsWith("Serial-Number: ") || serialBefore(datagram).isEmpty())
        return false;
    bool protocol = false;
    for (const QByteArray &line : datagram.split('\n')) {
        if (line.trimmed() == "Protocol: EV3") {
            protocol = true;
            break;
        }
    }
    if (!protocol)
        return false;
    *name = nameBefore(datagram);
    *serial = QString::fromUtf8(serialBefore(datagram));
    return true;
}

void before(benchmark::State &state, const QByteArray *datagram)
{
    QString serial, name;
    for (auto _ : state) {
        benchmark::DoNotOptimize(parseBefore(*datagram, &serial, &name));
        benchmark::DoNotOptimize(serial);
    }
}

void now(benchmark::State &state, const QByteArray *datagram)
{
    QString serial, name;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Ev3Discovery::parseBeacon(*datagram, &serial, &name));
        benchmark::DoNotOptimize(serial);
    }
}

} // namespace

BENCHMARK_CAPTURE(before, beacon, &brickBeacon);
BENCHMARK_CAPTURE(now, beacon, &brickBeacon);
BENCHMARK_CAPTURE(before, stray, &stray);
BENCHMARK_CAPTURE(now, stray, &stray);

BENCHMARK_MAIN();
