// Feeds arbitrary frames to the simulator's byte code decoder, as a client on
// the brick's port may send them, and checks what the decoder reports: a
// frame decodes whole or comes back with a fault, every instruction lies
// inside the frame in order and carries one role and one name per parameter,
// inputs are constants, every result has room in the variables the frame
// declares, and describing what was decoded is always possible.
#include "bytecode.h"

#include <QByteArray>
#include <QtEndian>

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Bytes a result of that role takes; 0 for an input. A text result is as
// long as the parameter before it says.
int resultWidth(Role role, qint32 previous)
{
    switch (role) {
    case Role::Out8:
        return 1;
    case Role::Out32:
    case Role::OutFloat:
        return 4;
    case Role::OutText:
        return previous > 0 ? previous : -1;
    default:
        return 0;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray frame(reinterpret_cast<const char *>(data), int(size));
    const DecodedFrame decoded = ByteCodeDecoder::decode(frame);
    if (size >= 4)
        check(decoded.counter == qFromLittleEndian<quint16>(data + 2));
    if (size < 7)
        check(!decoded.ok());
    if (!decoded.ok()) {
        check(!decoded.fault.isEmpty());
        return 0;
    }
    check(decoded.type == 0x00 || decoded.type == 0x80);
    check(decoded.replyWanted == (decoded.type == 0x00));
    check(decoded.globals >= 0 && decoded.globals <= 0x3FF);
    check(decoded.locals >= 0 && decoded.locals <= 0x3F);
    int previous = 6; // the last header byte
    for (const Instruction &ins : decoded.instructions) {
        check(ins.offset > previous && ins.offset < int(size));
        check(quint8(data[ins.offset]) == ins.opcode);
        previous = ins.offset;
        check(!ins.name.isEmpty());
        check(ins.params.size() == ins.roles.size() && ins.params.size() == ins.names.size());
        for (int i = 0; i < ins.params.size(); ++i) {
            const Parameter &param = ins.params.at(i);
            const int width = resultWidth(ins.roles.at(i), i > 0 ? ins.params.at(i - 1).value : 0);
            if (width == 0) {
                // Inputs are constants (or texts), never variables.
                check(param.kind == Parameter::Constant || param.kind == Parameter::Text);
                continue;
            }
            // A result goes into a variable that has room for all of it.
            check(param.kind == Parameter::Global || param.kind == Parameter::Local);
            const int room = param.kind == Parameter::Global ? decoded.globals : decoded.locals;
            check(param.value >= 0 && width > 0 && param.value + width <= room);
            check(!param.place().isEmpty());
        }
        check(ins.describe().value(QStringLiteral("op")).toString() == ins.name);
    }
    return 0;
}
