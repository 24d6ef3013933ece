// The framework's side of the host protocol without sockets: the decoder and
// dispatch of host requests, the answers built for them, and writeMeta /
// readMeta of every kind of object.
//
//   bench_hostpackets --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include "componentbase.h"
#include "hostprotocol.h"
#include "modulebaseappvrk.h"
#include "stringobject.h"
#include "zuvaluebytes.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

using namespace HostProtocol;

namespace {

class Probe : public ComponentBase
{
    Q_OBJECT

public:
    Probe()
    {
        setName(QStringLiteral("Probe"));
        bindObject(level, QStringLiteral("level"), FlagInOut | FlagWritable);
        bindObject(reading, QStringLiteral("reading"), FlagInOut | FlagReadable);
    }
    zuObject<float> level{0.0f};
    zuObject<float> reading{0.0f};
};

// Answers are counted, not sent.
class CountingModule : public ModuleBaseAppVRK
{
public:
    CountingModule()
        : ModuleBaseAppVRK(QStringLiteral("Bench"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("1"))
    {
        declareComponent(new Probe);
        id = createComponent(prototypeIds.first())->componentId;
    }
    void sendPacket(const VRKPacket &packet) override
    {
        bytes += packet.payload.size();
        ++answers;
    }
    quint16 id = 0;
    qint64 answers = 0;
    qint64 bytes = 0;
};

QByteArray writeRequest(quint16 id, const char *object, const QByteArray &value)
{
    QByteArray payload;
    PayloadWriter(payload).u32(1).u16(id).u32(0).name(QLatin1String(object)).bytes(value);
    return frame(VRKPacket{Write, payload});
}

// A value write as the host sends it: cut, decoded, stored, the component
// told, Ok built. Two values alternate so each write is a change.
void hostWrite(benchmark::State &state)
{
    CountingModule module;
    const QByteArray first = writeRequest(module.id, "level", zuValueBytes(10.0f));
    const QByteArray second = writeRequest(module.id, "level", zuValueBytes(20.0f));
    for (auto _ : state) {
        module.receiveData(first);
        module.receiveData(second);
    }
    state.SetItemsProcessed(module.answers);
}

// state.range(0) requests arrive in one read.
void hostReads(benchmark::State &state)
{
    CountingModule module;
    QByteArray payload;
    PayloadWriter(payload).u32(1).u16(module.id).u32(0).name(QStringLiteral("reading"));
    const QByteArray one = frame(VRKPacket{Read, payload});
    QByteArray read;
    for (int i = 0; i < state.range(0); ++i)
        read += one;
    for (auto _ : state)
        module.receiveData(read);
    state.SetItemsProcessed(module.answers);
}

// The cutter alone.
void cutPackets(benchmark::State &state)
{
    const QByteArray one = writeRequest(1, "inValue", zuValueBytes(50.0f));
    QByteArray read;
    for (int i = 0; i < 64; ++i)
        read += one;
    PacketReader reader;
    VRKPacket packet;
    int64_t packets = 0;
    for (auto _ : state) {
        reader.append(read);
        while (reader.next(packet) == PacketReader::Packet)
            ++packets;
    }
    state.SetItemsProcessed(packets);
}

template<typename T>
void objectWriteRead(benchmark::State &state, T a, T b, ObjectBase::MetaValue selector)
{
    zuObject<T> object;
    object.flags = FlagReadable | FlagWritable;
    object.setExtFlag(ObjectBase::Value);
    const QByteArray first = zuValueBytes(a);
    const QByteArray second = zuValueBytes(b);
    QByteArray out;
    for (auto _ : state) {
        object.writeMeta(first, selector);
        object.writeMeta(second, selector);
        out.clear();
        object.readMeta(out, selector);
        benchmark::DoNotOptimize(out.constData());
    }
    state.SetItemsProcessed(3 * state.iterations());
}

void boolValue(benchmark::State &state)
{
    objectWriteRead<bool>(state, true, false, ObjectBase::Value);
}
void intValue(benchmark::State &state)
{
    objectWriteRead<int>(state, 1, 2, ObjectBase::Value);
}
void floatValue(benchmark::State &state)
{
    objectWriteRead<float>(state, 1.0f, 2.0f, ObjectBase::Value);
}
void floatMin(benchmark::State &state)
{
    objectWriteRead<float>(state, 1.0f, 2.0f, ObjectBase::Min);
}
void intNumber(benchmark::State &state)
{
    objectWriteRead<int>(state, 1, 2, ObjectBase::Number);
}

void textValue(benchmark::State &state)
{
    StringObject object;
    object.setExtFlag(ObjectBase::Value);
    const QByteArray first("left motor");
    const QByteArray second("right motor");
    QByteArray out;
    for (auto _ : state) {
        object.writeMeta(first, ObjectBase::Value);
        object.writeMeta(second, ObjectBase::Value);
        out.clear();
        object.readMeta(out, ObjectBase::Value);
        benchmark::DoNotOptimize(out.constData());
    }
    state.SetItemsProcessed(3 * state.iterations());
}

void listMeta(benchmark::State &state)
{
    zuObject<int> object;
    const QByteArray first("a,b,c");
    const QByteArray second("d,e");
    QByteArray out;
    for (auto _ : state) {
        object.writeMeta(first, ObjectBase::List);
        object.writeMeta(second, ObjectBase::List);
        out.clear();
        object.readMeta(out, ObjectBase::List);
        benchmark::DoNotOptimize(out.constData());
    }
    state.SetItemsProcessed(3 * state.iterations());
}

} // namespace

BENCHMARK(hostWrite);
BENCHMARK(hostReads)->Arg(1)->Arg(64);
BENCHMARK(cutPackets);
BENCHMARK(boolValue);
BENCHMARK(intValue);
BENCHMARK(floatValue);
BENCHMARK(floatMin);
BENCHMARK(intNumber);
BENCHMARK(textValue);
BENCHMARK(listMeta);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

#include "bench_hostpackets.moc"
