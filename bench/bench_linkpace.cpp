// Motor command latency at a brick's pace. The module (Ev3LegoModule with its
// link and components, on the main thread as in a host) against an in-process
// brick that executes one direct command at a time, --service ms each, as a
// real EV3 does (tests/components/pacedbrick). One figure: from a host write
// of the motor's "inValue" (ModuleBaseVRK::writeObject) until the brick has
// executed the power command with that value. Cases, interleaved in rounds so
// that they share the machine's moods:
//
//   motor alone          the floor: the brick's service time and the path
//   1 sensor, timeout 0  one distance sensor as often as possible
//   4 sensors, timeout 10
//
// For each case: median, 95th percentile and worst latency in ms, and the
// readings per second of each sensor (the brick's share left to them).
//
// It binds the brick's fixed ports, so run it in a private network:
//   tests/netns-run build/bench/bench_linkpace [--service 5] [--rounds 5]

#include "Ev3Sensor.h"
#include "benchsetup.h"
#include "ev3.h"
#include "ev3legomodule.h"
#include "ev3motor.h"
#include "pacedbrick.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using Clock = PacedBrick::Clock;

struct Case
{
    const char *name;
    int sensors;
    int timeout;
    std::vector<double> latencies; // ms
    double readings = 0; // per sensor
    double seconds = 0;
    int lost = 0; // not executed within the wait
};

QByteArray littleEndian(float value)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setByteOrder(QDataStream::LittleEndian);
    stream.setFloatingPointPrecision(QDataStream::SinglePrecision);
    stream << value;
    return bytes;
}

QByteArray littleEndian(qint32 value)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setByteOrder(QDataStream::LittleEndian);
    stream << value;
    return bytes;
}

// The event loop as an application runs it, for ms milliseconds.
void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

template<typename Done>
bool runUntil(Done done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs)
        runFor(5);
    return done();
}

// Times of the executed power commands, from index on.
std::vector<std::pair<int, Clock::time_point>> powersFrom(const PacedBrick &brick, int *index)
{
    std::vector<std::pair<int, Clock::time_point>> powers;
    const QList<PacedBrick::Frame> frames = brick.executed();
    for (int i = *index; i < frames.size(); ++i) {
        const QByteArray &bytes = frames.at(i).bytes;
        // Header, polarity (7 bytes), then OUTPUT_POWER layer, ports, power.
        if (bytes.size() == 21 && quint8(bytes.at(14)) == 0xA4)
            powers.emplace_back(qint8(bytes.at(20)), frames.at(i).executed);
    }
    *index = frames.size();
    return powers;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[at];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    bench::CommandLine parser(QStringLiteral(
        "Motor command latency against a brick that executes one command at a time"));
    const QCommandLineOption serviceOption(QStringLiteral("service"),
                                           QStringLiteral("The brick's service time (ms)."),
                                           QStringLiteral("ms"), QStringLiteral("5"));
    const QCommandLineOption roundsOption(QStringLiteral("rounds"), QStringLiteral("Rounds."),
                                          QStringLiteral("n"), QStringLiteral("5"));
    const QCommandLineOption writesOption(QStringLiteral("writes"),
                                          QStringLiteral("Motor writes per case and round."),
                                          QStringLiteral("n"), QStringLiteral("40"));
    const QCommandLineOption intervalOption(QStringLiteral("interval"),
                                            QStringLiteral("Between two motor writes (ms)."),
                                            QStringLiteral("ms"), QStringLiteral("50"));
    parser.addOptions({serviceOption, roundsOption, writesOption, intervalOption});
    parser.process(app);
    const int service = parser.value(serviceOption).toInt();
    const int rounds = parser.value(roundsOption).toInt();
    const int writes = parser.value(writesOption).toInt();
    const int interval = parser.value(intervalOption).toInt();

    PacedBrick brick(service);
    if (!brick.start()) {
        std::fprintf(stderr,
                     "bench_linkpace: the brick cannot listen on TCP 5555 (run it in a "
                     "private network: tests/netns-run)\n");
        return 1;
    }
    auto module = std::make_unique<Ev3LegoModule>();
    Ev3 *link = module->link();
    ComponentBase *motor
        = module->createComponent(ComponentBase::classIdFor(Ev3Motor::staticMetaObject));
    if (!motor || !runUntil([&] { return link->connectionState() == Ev3::Connected; }, 10000)) {
        std::fprintf(stderr, "bench_linkpace: the module found no brick\n");
        return 1;
    }

    std::vector<Case> cases = {
        {"motor alone", 0, 0, {}},
        {"1 sensor, timeout 0", 1, 0, {}},
        {"4 sensors, timeout 10", 4, 10, {}},
    };
    int index = 0;
    int power = 1;
    for (int round = 0; round < rounds; ++round) {
        for (Case &c : cases) {
            std::vector<quint16> sensors;
            int readings = 0;
            std::vector<QMetaObject::Connection> counted;
            for (int i = 0; i < c.sensors; ++i) {
                ComponentBase *sensor = module->createComponent(
                    ComponentBase::classIdFor(Ev3SensorDistance::staticMetaObject));
                module->writeObject(sensor->componentId, QStringLiteral("port"),
                                    littleEndian(qint32(i + 1)));
                module->writeObject(sensor->componentId, QStringLiteral("timeout"),
                                    littleEndian(qint32(c.timeout)));
                counted.push_back(QObject::connect(static_cast<Ev3LegoComponent *>(sensor),
                                                   &Ev3LegoComponent::readyResponse,
                                                   [&readings] { ++readings; }));
                sensors.push_back(sensor->componentId);
            }
            runFor(300); // the sensors at their pace
            powersFrom(brick, &index);
            readings = 0;
            QElapsedTimer span;
            span.start();
            std::vector<std::pair<int, Clock::time_point>> written;
            for (int i = 0; i < writes; ++i) {
                power = power % 99 + 1; // never the same twice
                written.emplace_back(power, Clock::now());
                module->writeObject(motor->componentId, QStringLiteral("inValue"),
                                    littleEndian(float(power)));
                runFor(interval);
            }
            c.seconds += span.elapsed() / 1000.0;
            c.readings += c.sensors ? double(readings) / c.sensors : 0;
            std::vector<std::pair<int, Clock::time_point>> executed;
            runUntil(
                [&] {
                    for (const auto &p : powersFrom(brick, &index))
                        executed.push_back(p);
                    return executed.size() >= written.size();
                },
                30000);
            c.lost += int(written.size()) - int(std::min(written.size(), executed.size()));
            for (size_t i = 0; i < written.size() && i < executed.size(); ++i) {
                if (executed[i].first != written[i].first) {
                    std::fprintf(stderr, "bench_linkpace: power %d executed as %d\n",
                                 written[i].first, executed[i].first);
                    return 1;
                }
                c.latencies.push_back(std::chrono::duration<double, std::milli>(executed[i].second
                                                                                - written[i].second)
                                          .count());
            }
            for (const auto &connection : counted)
                QObject::disconnect(connection);
            for (quint16 id : sensors)
                module->destroyComponent(id);
            runFor(100); // the last reads settle
            powersFrom(brick, &index);
        }
    }

    std::printf("brick service %d ms, %d rounds of %d motor writes %d ms apart\n", service, rounds,
                writes, interval);
    std::printf("%-24s %10s %10s %10s %18s %12s\n", "case", "median ms", "p95 ms", "worst ms",
                "readings/s/sensor", "over 30 s");
    for (const Case &c : cases) {
        const double worst
            = c.latencies.empty() ? 0 : *std::max_element(c.latencies.begin(), c.latencies.end());
        std::printf("%-24s %10.1f %10.1f %10.1f %18.1f %12d\n", c.name,
                    percentile(c.latencies, 0.5), percentile(c.latencies, 0.95), worst,
                    c.seconds > 0 ? c.readings / c.seconds : 0, c.lost);
    }
    module.reset();
    return 0;
}
