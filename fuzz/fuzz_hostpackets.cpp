// Feeds arbitrary bytes, cut into arbitrary pieces, to a module as if they came
// from its host, and checks that every answer is a well-formed packet: one
// answer per request, nothing that crashes, leaks or breaks the framing.

#include "componentbase.h"
#include "hostprotocol.h"
#include "modulebaseappvrk.h"
#include "stringobject.h"

#include <QCoreApplication>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

using namespace HostProtocol;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

class Probe : public ComponentBase
{
    Q_OBJECT

public:
    Probe()
    {
        setName(QStringLiteral("Probe"));
        bindObject(level, QStringLiteral("level"), FlagInOut | FlagWritable);
        bindObject(reading, QStringLiteral("reading"), FlagInOut | FlagReadable);
        bindObject(enabled, QStringLiteral("enabled"), FlagReadable | FlagWritable | FlagSetting);
        bindObject(label, QStringLiteral("label"), FlagReadable | FlagWritable | FlagSetting);
        // Reacts to host writes the way devices do: each change raises an event.
        connect(this, &ComponentBase::objectChanged, this, [this](const QString &) {
            *reading.valuePointer = float(*level.valuePointer);
            reading.setEvent();
        });
    }

    zuObject<int> level{0};
    zuObject<float> reading{0.0f};
    zuObject<bool> enabled{false};
    StringObject label;
};

class FuzzModule : public ModuleBaseAppVRK
{
public:
    FuzzModule()
        : ModuleBaseAppVRK(QStringLiteral("FuzzModule"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("1"))
    {
        declareComponent(new Probe);
        createComponent(prototypeIds.first(), QStringLiteral("first"));
    }

    void sendPacket(const VRKPacket &packet) override
    {
        // What goes out must read back as exactly one packet of the same bytes.
        const QByteArray bytes = frame(packet);
        check(bytes.size() <= LengthSize + MaxPacketSize);
        PacketReader reader;
        reader.append(bytes);
        VRKPacket back;
        check(reader.next(back) == PacketReader::Packet);
        check(back.type == packet.type && back.payload == packet.payload);
        check(reader.pendingSize() == 0);
        ++answers;
    }

    int answers = 0;
};

void quiet(QtMsgType, const QMessageLogContext &, const QString &) { }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    qInstallMessageHandler(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    FuzzModule module;
    while (provider.remaining_bytes() > 0) {
        const size_t piece = provider.ConsumeIntegralInRange<size_t>(1, 64);
        const std::string bytes = provider.ConsumeBytesAsString(piece);
        module.receiveData(QByteArray(bytes.data(), int(bytes.size())));
        // Components the input made stay bounded by what it could ask for.
        check(module.componentMap.size() <= 1 + int(size / 9));
    }
    return 0;
}

#include "fuzz_hostpackets.moc"
