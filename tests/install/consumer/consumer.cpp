// A small module on the installed framework: one component class with one
// float input, created, written and read back through the framework's API.

#include "modulebaseappvrk.h"
#include "modulebaselibvrk.h"
#include "zuvaluebytes.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>

// One float input is enough to exercise the framework's whole object path: bind it by name, write
// it, read it back.
class Dimmer : public ComponentBase
{
    Q_OBJECT
public:
    Dimmer()
    {
        setName(QStringLiteral("Dimmer"));
        // The name bound here is the key that writeObject and readObject use in main. Both the
        // readable and the writable flag are set because main goes both ways.
        bindObject(level, QStringLiteral("level"), FlagInOut | FlagReadable | FlagWritable);
    }
    zuObject<float> level;
};

class DimmerModule : public ModuleBaseAppVRK, private ModuleBaseLibVRK
{
    Q_OBJECT
    Q_INTERFACES(ModuleBaseLibVRK)
public:
    DimmerModule()
        : ModuleBaseAppVRK(QStringLiteral("DimmerModule"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("8080"))
    {
        declareComponent(new Dimmer);
    }
};

static int fail(const char *what)
{
    std::fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    DimmerModule module;
    // The module inherits the interface privately, so code outside the class cannot convert the
    // pointer by an ordinary cast. qobject_cast asks the meta-object instead, and finds the
    // interface because the class lists it in Q_INTERFACES.
    if (!qobject_cast<ModuleBaseLibVRK *>(&module))
        return fail("the module does not answer its interface");
    ComponentBase *dimmer
        = module.createComponent(module.prototypeIds.value(0), QStringLiteral("hall"));
    if (!dimmer)
        return fail("no component created");
    // 0.25 is a power of two and so exact in a float; the comparison below is on bytes, without a
    // tolerance.
    const QByteArray written = zuValueBytes(0.25f);
    if (!module.writeObject(dimmer->componentId, QStringLiteral("level"), written))
        return fail("write refused");
    QByteArray read;
    module.readObject(dimmer->componentId, QStringLiteral("level"), read);
    if (read != written)
        return fail("read back another value");
    if (!QDir(QStringLiteral(ZUTOOLS_PLUGIN_ROOT "/" ZUTOOLS_PLUGIN_TYPE)).exists())
        return fail("zuTools_PLUGIN_ROOT names no plugin folder");
    std::printf("consumer: ok\n");
    return 0;
}

#include "consumer.moc"
