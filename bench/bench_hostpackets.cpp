// The framework's side of the host protocol without sockets: the decoder and
// dispatch of host requests, the answers built for them, and writeMeta /
// readMeta of every kind of object (bool, signed integer, float, text; no
// object type holds the unsigned kind) and of the typed and common meta
// values.
//
//   bench_hostpackets --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include "benchsetup.h"
#include "componentbase.h"
#include "hostprotocol.h"
#include "modulebaseappvrk.h"
#include "stringobject.h"
#include "zuvaluebytes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

#include <sys/socket.h>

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

// The decoder alone: a Write packet cut from the stream and its fields read,
// as the module does before it looks anything up.
void decodeWrite(benchmark::State &state)
{
    const QByteArray one = writeRequest(1, "inValue", zuValueBytes(50.0f));
    PacketReader reader;
    VRKPacket packet;
    int64_t packets = 0;
    for (auto _ : state) {
        reader.append(one);
        while (reader.next(packet) == PacketReader::Packet) {
            PayloadReader in(packet.payload);
            benchmark::DoNotOptimize(in.u32());
            benchmark::DoNotOptimize(in.u16());
            benchmark::DoNotOptimize(in.u32());
            const QString name = in.name();
            const QByteArray value = in.rest();
            benchmark::DoNotOptimize(name.constData());
            benchmark::DoNotOptimize(value.constData());
            ++packets;
        }
    }
    state.SetItemsProcessed(packets);
}

// writeMeta and readMeta of one kind and selector, each on its own: two
// values alternate, so that every value write is a change.
template<typename Object>
void metaWrite(benchmark::State &state, Object &object, const QByteArray &first,
               const QByteArray &second, ObjectBase::MetaValue selector)
{
    object.flags = FlagReadable | FlagWritable;
    object.setExtFlag(ObjectBase::Value);
    for (auto _ : state) {
        object.writeMeta(first, selector);
        object.writeMeta(second, selector);
    }
    state.SetItemsProcessed(2 * state.iterations());
}

template<typename Object>
void metaRead(benchmark::State &state, Object &object, const QByteArray &value,
              ObjectBase::MetaValue selector)
{
    object.flags = FlagReadable | FlagWritable;
    object.setExtFlag(ObjectBase::Value);
    object.writeMeta(value, selector);
    // A kept buffer, as the module's event pass has: readMeta's own cost.
    QByteArray out;
    out.reserve(64);
    for (auto _ : state) {
        out.resize(0);
        object.readMeta(out, selector);
        benchmark::DoNotOptimize(out.constData());
    }
    state.SetItemsProcessed(state.iterations());
}

template<typename T>
void typedWrite(benchmark::State &state, T a, T b, ObjectBase::MetaValue selector)
{
    zuObject<T> object;
    metaWrite(state, object, zuValueBytes(a), zuValueBytes(b), selector);
}

template<typename T>
void typedRead(benchmark::State &state, T a, ObjectBase::MetaValue selector)
{
    zuObject<T> object;
    metaRead(state, object, zuValueBytes(a), selector);
}

void textWrite(benchmark::State &state, ObjectBase::MetaValue selector)
{
    StringObject object;
    metaWrite(state, object, QByteArray("left motor"), QByteArray("right motor"), selector);
}

void textRead(benchmark::State &state, ObjectBase::MetaValue selector)
{
    StringObject object;
    metaRead(state, object, QByteArray("left motor"), selector);
}

void listWrite(benchmark::State &state)
{
    zuObject<int> object;
    metaWrite(state, object, QByteArray("a,b,c"), QByteArray("d,e"), ObjectBase::List);
}

void listRead(benchmark::State &state)
{
    zuObject<int> object;
    metaRead(state, object, QByteArray("a,b,c"), ObjectBase::List);
}

void registerMeta()
{
    using benchmark::RegisterBenchmark;
    using M = ObjectBase::MetaValue;
    RegisterBenchmark("meta/write/bool/Value", typedWrite<bool>, true, false, M::Value);
    RegisterBenchmark("meta/read/bool/Value", typedRead<bool>, true, M::Value);
    RegisterBenchmark("meta/write/int/Value", typedWrite<int>, 1, 2, M::Value);
    RegisterBenchmark("meta/read/int/Value", typedRead<int>, 1, M::Value);
    RegisterBenchmark("meta/write/float/Value", typedWrite<float>, 1.0f, 2.0f, M::Value);
    RegisterBenchmark("meta/read/float/Value", typedRead<float>, 1.0f, M::Value);
    RegisterBenchmark("meta/write/text/Value", textWrite, M::Value);
    RegisterBenchmark("meta/read/text/Value", textRead, M::Value);
    RegisterBenchmark("meta/write/float/Min", typedWrite<float>, 1.0f, 2.0f, M::Min);
    RegisterBenchmark("meta/read/float/Min", typedRead<float>, 1.0f, M::Min);
    RegisterBenchmark("meta/write/int/Number", typedWrite<int>, 1, 2, M::Number);
    RegisterBenchmark("meta/read/int/Number", typedRead<int>, 1, M::Number);
    RegisterBenchmark("meta/write/text/Text1", textWrite, M::Text1);
    RegisterBenchmark("meta/read/text/Text1", textRead, M::Text1);
    RegisterBenchmark("meta/write/int/List", listWrite);
    RegisterBenchmark("meta/read/int/List", listRead);
}

// A module connected over loopback to a host in this process that reads and
// drops what it is sent.
class ConnectedModule
{
public:
    ConnectedModule()
    {
        server.listen(QHostAddress::LocalHost);
        module.reset(new ModuleBaseAppVRK(QStringLiteral("Bench"), QStringLiteral("127.0.0.1"),
                                          QString::number(server.serverPort())));
        module->declareComponent(new Probe);
        probe = static_cast<Probe *>(module->createComponent(module->prototypeIds.first()));
        module->tryConnect();
        QElapsedTimer timer;
        timer.start();
        while ((module->hostState() != ModuleBaseAppVRK::HostConnected
                || !server.hasPendingConnections())
               && timer.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        peer = server.nextPendingConnection();
    }
    bool ok() const { return peer && module->isActive(); }
    // What the module sent so far, taken from the kernel and dropped.
    void drain()
    {
        char buffer[65536];
        while (::recv(int(peer->socketDescriptor()), buffer, sizeof buffer, MSG_DONTWAIT) > 0) { }
    }

    QTcpServer server;
    std::unique_ptr<ModuleBaseAppVRK> module;
    Probe *probe = nullptr;
    QTcpSocket *peer = nullptr;
};

// One event pass of a sensor polled on every pass (timeout 0): its object
// raises its event, the module's work() sends what the host has not been
// told. Arg 0: the same value every pass (only the check runs); 1: a new
// value every pass (the check, then the Event on the wire).
void eventPass(benchmark::State &state)
{
    ConnectedModule host;
    if (!host.ok()) {
        state.SkipWithError("the module did not connect");
        return;
    }
    const bool changing = state.range(0) != 0;
    quint32 pass = 0;
    for (auto _ : state) {
        *host.probe->reading.valuePointer = changing ? float(pass & 1) : 42.5f;
        host.probe->reading.setEvent();
        host.module->work();
        if ((++pass & 255) == 0)
            host.drain();
    }
    state.SetItemsProcessed(int64_t(pass));
}

} // namespace

BENCHMARK(eventPass)->Arg(0)->Arg(1);
BENCHMARK(hostWrite);
BENCHMARK(hostReads)->Arg(1)->Arg(64);
BENCHMARK(cutPackets);
BENCHMARK(decodeWrite);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    bench::keepLog(bench::Log::Nothing);
    benchmark::Initialize(&argc, argv);
    registerMeta();
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

#include "bench_hostpackets.moc"
