// What parsing one beacon costs, side by side: the discovery's parser as it
// is (one pass, nothing copied but the fields) and as it was (the datagram
// split into lines twice, and its serial cut from a copy), on a brick's own
// beacon and on a datagram that is no beacon.
//
//   build/bench/bench_beaconparse --benchmark_repetitions=10
//   --benchmark_report_aggregates_only=true

#include "ev3discovery.h"
#include "plainbeacon.h"

#include <QByteArray>
#include <QString>

#include <benchmark/benchmark.h>

namespace {

const QByteArray brickBeacon("Serial-Number: 0016535D7E2D\r\nPort: 5555\r\nName: EV3\r\n"
                             "Protocol: EV3\r\n");
const QByteArray stray("Serial-Number: 0016535D7E2D\r\nPort: 5555\r\nName: EV3\r\n"
                       "Protocol: NXT\r\n");

void before(benchmark::State &state, const QByteArray *datagram)
{
    QString serial, name;
    for (auto _ : state) {
        benchmark::DoNotOptimize(plainbeacon::parse(*datagram, &serial, &name));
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
