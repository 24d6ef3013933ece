// Built with nothing but `pkg-config --cflags --libs zuTools`: a typed object
// whose description comes from the library, written and read in the host's
// byte form.

#include "zuobject.h"
#include "zuvaluebytes.h"

#include <cstdio>

int main()
{
    zuObject<float> level;
    level.flags = FlagReadable | FlagWritable;
    if (level.valueKind != ObjectBase::KindFloat || level.valueSize != sizeof(float)) {
        std::fprintf(stderr, "objects: float description not filled in by the library\n");
        return 1;
    }
    const QByteArray bytes = zuValueBytes(-1.5f);
    QByteArray back;
    if (!level.writeMeta(bytes, ObjectBase::Value) || !level.readMeta(back, ObjectBase::Value)
        || back != bytes) {
        std::fprintf(stderr, "objects: value did not round-trip\n");
        return 1;
    }
    std::printf("objects: ok\n");
    return 0;
}
