/*
 * Turns the bytes of a direct-command frame into a DecodedFrame whose instructions have had their
 * parameters checked. ByteCodeDecoder::decode reads the header first, because the numbers of
 * global and local bytes found there are the limits for every result variable. It then calls
 * decodeInstruction until the byte code is used up, and that function pairs the entries of a
 * static opcode table with the parameters readParameter pulls from the bytes. One position is
 * passed along by pointer and moves forward as bytes are consumed. The first problem becomes the
 * fault text and ends decoding, since the start of the next instruction would then be unknown.
 */
#include "bytecode.h"

#include <QJsonArray>
#include <QtEndian>

#include <vector>

namespace {

// A parameter as its opcode declares it: the name it has in the event log,
// and what it means to the opcode.
struct FormalParameter
{
    const char *name;
    Role role;
};

// An opcode (with its sub-command, where it has one) and the parameters it
// takes, in their order.
struct OpcodeSignature
{
    quint8 opcode;
    // Holds -1 for an opcode without a sub-command, which is also the value decodeInstruction
    // hands to findOp for such an opcode.
    int sub;
    const char *name;
    const char *subName;
    std::vector<FormalParameter> params;
};

// The table is built on the first call and not changed afterwards, so the pointers findOp returns
// into it stay valid. Three rules hold for its entries. Those sharing an opcode all have a
// sub-command, because hasSubCommand judges by the first match. A Count parameter comes right
// before the last one, as only the last parameter is repeated. An OutText parameter directly
// follows its length, which checkParameter receives as the previous value.
const std::vector<OpcodeSignature> &opTable()
{
    static const std::vector<OpcodeSignature> table = {
        {0x01, -1, "NOP", nullptr, {}},
        {0x81, 0x01, "UI_READ", "GET_VBATT", {{"value", Role::OutFloat}}},
        {0x81, 0x03, "UI_READ", "GET_OS_VERS", {{"length", Role::Value}, {"text", Role::OutText}}},
        {0x81, 0x09, "UI_READ", "GET_HW_VERS", {{"length", Role::Value}, {"text", Role::OutText}}},
        {0x81, 0x0A, "UI_READ", "GET_FW_VERS", {{"length", Role::Value}, {"text", Role::OutText}}},
        {0x81, 0x12, "UI_READ", "GET_LBATT", {{"value", Role::Out8}}},
        {0x94, 0x00, "SOUND", "BREAK", {}},
        {0x94,
         0x01,
         "SOUND",
         "TONE",
         {{"volume", Role::Value}, {"frequency", Role::Value}, {"duration", Role::Value}}},
        {0x94, 0x02, "SOUND", "PLAY", {{"volume", Role::Value}, {"name", Role::Text}}},
        {0x94, 0x03, "SOUND", "REPEAT", {{"volume", Role::Value}, {"name", Role::Text}}},
        {0x95, -1, "SOUND_TEST", nullptr, {{"busy", Role::Out8}}},
        {0x96, -1, "SOUND_READY", nullptr, {}},
        {0x99,
         0x05,
         "INPUT_DEVICE",
         "GET_TYPEMODE",
         {{"layer", Role::Layer},
          {"port", Role::InputPort},
          {"type", Role::Out8},
          {"mode", Role::Out8}}},
        {0x99, 0x0A, "INPUT_DEVICE", "CLR_ALL", {{"layer", Role::Layer}}},
        {0x99,
         0x1B,
         "INPUT_DEVICE",
         "READY_PCT",
         {{"layer", Role::Layer},
          {"port", Role::InputPort},
          {"type", Role::Value},
          {"mode", Role::Value},
          {"count", Role::Count},
          {"results", Role::Out8}}},
        {0x99,
         0x1C,
         "INPUT_DEVICE",
         "READY_RAW",
         {{"layer", Role::Layer},
          {"port", Role::InputPort},
          {"type", Role::Value},
          {"mode", Role::Value},
          {"count", Role::Count},
          {"results", Role::Out32}}},
        {0x99,
         0x1D,
         "INPUT_DEVICE",
         "READY_SI",
         {{"layer", Role::Layer},
          {"port", Role::InputPort},
          {"type", Role::Value},
          {"mode", Role::Value},
          {"count", Role::Count},
          {"results", Role::OutFloat}}},
        {0x9A,
         -1,
         "INPUT_READ",
         nullptr,
         {{"layer", Role::Layer},
          {"port", Role::InputPort},
          {"type", Role::Value},
          {"mode", Role::Value},
          {"result", Role::Out8}}},
        {0x9D,
         -1,
         "INPUT_READSI",
         nullptr,
         {{"layer", Role::Layer},
          {"port", Role::InputPort},
          {"type", Role::Value},
          {"mode", Role::Value},
          {"result", Role::OutFloat}}},
        {0xA2, -1, "OUTPUT_RESET", nullptr, {{"layer", Role::Layer}, {"ports", Role::Ports}}},
        {0xA3,
         -1,
         "OUTPUT_STOP",
         nullptr,
         {{"layer", Role::Layer}, {"ports", Role::Ports}, {"brake", Role::Value}}},
        {0xA4,
         -1,
         "OUTPUT_POWER",
         nullptr,
         {{"layer", Role::Layer}, {"ports", Role::Ports}, {"power", Role::Value}}},
        {0xA5,
         -1,
         "OUTPUT_SPEED",
         nullptr,
         {{"layer", Role::Layer}, {"ports", Role::Ports}, {"speed", Role::Value}}},
        {0xA6, -1, "OUTPUT_START", nullptr, {{"layer", Role::Layer}, {"ports", Role::Ports}}},
        {0xA7,
         -1,
         "OUTPUT_POLARITY",
         nullptr,
         {{"layer", Role::Layer}, {"ports", Role::Ports}, {"polarity", Role::Value}}},
        {0xA8,
         -1,
         "OUTPUT_READ",
         nullptr,
         {{"layer", Role::Layer},
          {"port", Role::OutputPort},
          {"speed", Role::Out8},
          {"tacho", Role::Out32}}},
        {0xA9,
         -1,
         "OUTPUT_TEST",
         nullptr,
         {{"layer", Role::Layer}, {"ports", Role::Ports}, {"busy", Role::Out8}}},
        {0xAA, -1, "OUTPUT_READY", nullptr, {{"layer", Role::Layer}, {"ports", Role::Ports}}},
        {0xAC,
         -1,
         "OUTPUT_STEP_POWER",
         nullptr,
         {{"layer", Role::Layer},
          {"ports", Role::Ports},
          {"power", Role::Value},
          {"step1", Role::Value},
          {"step2", Role::Value},
          {"step3", Role::Value},
          {"brake", Role::Value}}},
        {0xAD,
         -1,
         "OUTPUT_TIME_POWER",
         nullptr,
         {{"layer", Role::Layer},
          {"ports", Role::Ports},
          {"power", Role::Value},
          {"time1", Role::Value},
          {"time2", Role::Value},
          {"time3", Role::Value},
          {"brake", Role::Value}}},
        {0xAE,
         -1,
         "OUTPUT_STEP_SPEED",
         nullptr,
         {{"layer", Role::Layer},
          {"ports", Role::Ports},
          {"speed", Role::Value},
          {"step1", Role::Value},
          {"step2", Role::Value},
          {"step3", Role::Value},
          {"brake", Role::Value}}},
        {0xAF,
         -1,
         "OUTPUT_TIME_SPEED",
         nullptr,
         {{"layer", Role::Layer},
          {"ports", Role::Ports},
          {"speed", Role::Value},
          {"time1", Role::Value},
          {"time2", Role::Value},
          {"time3", Role::Value},
          {"brake", Role::Value}}},
        {0xB0,
         -1,
         "OUTPUT_STEP_SYNC",
         nullptr,
         {{"layer", Role::Layer},
          {"ports", Role::Ports},
          {"speed", Role::Value},
          {"turn", Role::Value},
          {"step", Role::Value},
          {"brake", Role::Value}}},
        {0xB1,
         -1,
         "OUTPUT_TIME_SYNC",
         nullptr,
         {{"layer", Role::Layer},
          {"ports", Role::Ports},
          {"speed", Role::Value},
          {"turn", Role::Value},
          {"time", Role::Value},
          {"brake", Role::Value}}},
        {0xB2, -1, "OUTPUT_CLR_COUNT", nullptr, {{"layer", Role::Layer}, {"ports", Role::Ports}}},
        {0xB3,
         -1,
         "OUTPUT_GET_COUNT",
         nullptr,
         {{"layer", Role::Layer}, {"port", Role::OutputPort}, {"tacho", Role::Out32}}},
        {0xD3,
         0x0D,
         "COM_GET",
         "GET_BRICKNAME",
         {{"length", Role::Value}, {"name", Role::OutText}}},
    };
    return table;
}

// Looks only at the first entry with this opcode. An opcode that is not in the table also gives
// false, so decodeInstruction asks knownOpcode beforehand.
bool hasSubCommand(quint8 opcode)
{
    for (const OpcodeSignature &info : opTable()) {
        if (info.opcode == opcode)
            return info.sub >= 0;
    }
    return false;
}

// Both numbers must match. A sub-command of -1 read from a frame finds nothing, because opcodes
// that take sub-commands have no entry with -1.
const OpcodeSignature *findOp(quint8 opcode, int sub)
{
    for (const OpcodeSignature &info : opTable()) {
        if (info.opcode == opcode && info.sub == sub)
            return &info;
    }
    return nullptr;
}

bool knownOpcode(quint8 opcode)
{
    for (const OpcodeSignature &info : opTable()) {
        if (info.opcode == opcode)
            return true;
    }
    return false;
}

// Keeps the low byte only, so a negative sub-command such as -1 is shown as 0xFF. Just the digits
// are upper-cased, not the prefix: 10 gives 0x0A.
QString hexByte(int value)
{
    return QStringLiteral("0x")
        + QString::number(value & 0xFF, 16).rightJustified(2, QLatin1Char('0')).toUpper();
}

// Reads one parameter at *pos of code; false with *error set when the bytes
// run out or the encoding is one this brick does not take.
bool readParameter(const QByteArray &code, int *pos, Parameter *param, QString *error)
{
    if (*pos >= code.size()) {
        *error = QStringLiteral("missing");
        return false;
    }
    // The lead byte is consumed even if its encoding is refused below. After a false return *pos
    // is therefore not a place to resume from, and decodeInstruction gives up on the frame.
    const quint8 lead = quint8(code.at((*pos)++));
    if (!(lead & 0x80)) {
        // Short form: a 6-bit signed constant, or a local/global variable 0-31.
        if (!(lead & 0x40)) {
            param->kind = Parameter::Constant;
            // Bit 0x20 is the sign of the 6-bit number, so the range is -32 to 31. For example
            // 0x1F gives 31, 0x20 gives 32 - 64 = -32 and 0x3F gives 63 - 64 = -1.
            param->value = (lead & 0x20) ? int(lead & 0x3F) - 64 : int(lead & 0x3F);
        } else {
            // The low five bits are the byte index and bit 0x20 picks the area: 0x41 is LV1 and
            // 0x60 is GV0.
            param->kind = (lead & 0x20) ? Parameter::Global : Parameter::Local;
            param->value = lead & 0x1F;
        }
        return true;
    }

    const bool variable = lead & 0x40;
    const int size = lead & 0x07;
    // The masks differ because bit 0x20 has a meaning for variables, where it separates global
    // from local, but marks a refused form for constants. Bits 0x10 and 0x08 are refused for both.
    if (variable ? (lead & 0x18) : (lead & 0x38)) {
        *error = QStringLiteral("unsupported encoding %1 (handle, address or label)")
                     .arg(hexByte(lead));
        return false;
    }
    // Lead bytes 0x80 and 0x84 both introduce a zero-terminated string. This has to come before
    // the size check below, which would turn both sizes away.
    if (!variable && (size == 0 || size == 4)) {
        const int end = code.indexOf('\0', *pos);
        if (end < 0) {
            *error = QStringLiteral("unterminated string");
            return false;
        }
        // The text is stored without its terminator, while the position moves past it. An empty
        // string is accepted, and value keeps its default of 0.
        param->kind = Parameter::Text;
        param->text = code.mid(*pos, end - *pos);
        *pos = end + 1;
        return true;
    }
    // What can still fail here is a constant with size code 5 to 7, or a variable with size code 0
    // or 4 to 7.
    if (size < 1 || size > 3) {
        *error = QStringLiteral("unsupported encoding %1").arg(hexByte(lead));
        return false;
    }
    // Size codes 1 and 2 are byte counts, but code 3 stands for four bytes. The bytes 0x83 0x01
    // 0x00 0x00 0x00 therefore give the constant 1 and advance the position by five in all.
    const int bytes = size == 3 ? 4 : size;
    if (*pos + bytes > code.size()) {
        *error = QStringLiteral("truncated");
        return false;
    }
    const uchar *data = reinterpret_cast<const uchar *>(code.constData()) + *pos;
    *pos += bytes;
    if (variable) {
        param->kind = (lead & 0x20) ? Parameter::Global : Parameter::Local;
        // Indexes are read as unsigned, so 0xE1 0xC8 is GV200, not a negative number. The top bit
        // of a four-byte index is cleared to keep it non-negative in a qint32.
        param->value = bytes == 1 ? qint32(*data)
            : bytes == 2          ? qint32(qFromLittleEndian<quint16>(data))
                                  : qint32(qFromLittleEndian<quint32>(data) & 0x7FFFFFFF);
    } else {
        param->kind = Parameter::Constant;
        // Constants are sign-extended from their own width: 0x81 0x9C gives -100, and 0x82 0xE8
        // 0x03 gives 1000.
        param->value = bytes == 1 ? qint32(qint8(*data))
            : bytes == 2          ? qint32(qFromLittleEndian<qint16>(data))
                                  : qFromLittleEndian<qint32>(data);
    }
    return true;
}

// Gives the number of bytes a result takes in the variable area, or 0 for a role that is not a
// result. The text length comes straight from the frame and can be zero or negative, which
// checkParameter has to reject.
int resultSize(Role role, qint32 textLength)
{
    switch (role) {
    case Role::Out8:
        return 1;
    case Role::Out32:
    case Role::OutFloat:
        return 4;
    case Role::OutText:
        return textLength;
    default:
        return 0;
    }
}

bool isResult(Role role)
{
    return role == Role::Out8 || role == Role::Out32 || role == Role::OutFloat
        || role == Role::OutText;
}

// Checks one decoded parameter against its role; returns an empty string
// when it is fine.
QString checkParameter(const Parameter &param, Role role, const QString &name, qint32 previousValue,
                       const DecodedFrame &frame)
{
    if (isResult(role)) {
        if (param.kind != Parameter::Global && param.kind != Parameter::Local)
            return QStringLiteral("%1 must be a variable").arg(name);
        // previousValue matters for OutText alone, where it is the length parameter just before.
        // With length 16 and GV4, the result needs 4 + 16 = 20 bytes, so a frame that allocates 16
        // globals is turned down.
        const int size = resultSize(role, previousValue);
        if (size <= 0)
            return QStringLiteral("%1 has no room (length %2)").arg(name).arg(previousValue);
        const int room = param.kind == Parameter::Global ? frame.globals : frame.locals;
        // In 64 bits: an index from the frame can be as large as an int holds.
        if (param.value < 0 || qint64(param.value) + size > room)
            return QStringLiteral("%1 %2 lies outside the %3 allocated bytes")
                .arg(name, param.place())
                .arg(room);
        return QString();
    }
    // A plain constant is let through as well as a string; place() later writes it as a decimal
    // number.
    if (role == Role::Text)
        return (param.kind == Parameter::Text || param.kind == Parameter::Constant)
            ? QString()
            : QStringLiteral("%1 must be a constant").arg(name);
    if (param.kind != Parameter::Constant)
        return QStringLiteral("%1: variables as inputs are not supported").arg(name);
    // Only these three roles have a limited range. Layer, Ports and Value accept every constant at
    // this point, so code that uses them cannot count on a range.
    switch (role) {
    case Role::InputPort:
        if ((param.value < 0 || param.value > 3) && (param.value < 16 || param.value > 19))
            return QStringLiteral("no input port %1").arg(param.value);
        break;
    case Role::OutputPort:
        if (param.value < 0 || param.value > 3)
            return QStringLiteral("no output port %1").arg(param.value);
        break;
    case Role::Count:
        if (param.value < 0 || param.value > 8)
            return QStringLiteral("%1 %2 out of range 0-8").arg(name).arg(param.value);
        break;
    default:
        break;
    }
    return QString();
}

// Decodes one instruction at *pos; returns a fault text or an empty string.
QString decodeInstruction(const QByteArray &code, int *pos, const DecodedFrame &frame,
                          Instruction *ins)
{
    // The byte code starts after the seven header bytes, so adding 7 makes the offset count from
    // the start of the frame. The caller must ensure that *pos is inside code, because the opcode
    // is read without a check.
    ins->offset = 7 + *pos;
    ins->opcode = quint8(code.at((*pos)++));
    if (!knownOpcode(ins->opcode))
        return QStringLiteral("unknown opcode %1 at offset %2")
            .arg(hexByte(ins->opcode))
            .arg(ins->offset);

    const OpcodeSignature *info = nullptr;
    // The sub-command is encoded like any other parameter, so it goes through readParameter: 0x99
    // 0x1D is opcode 0x99 with the short constant 29, which finds INPUT_DEVICE.READY_SI. It is
    // kept in ins->sub and left out of params, so that index 0 is the first real parameter.
    if (hasSubCommand(ins->opcode)) {
        Parameter sub;
        QString error;
        if (!readParameter(code, pos, &sub, &error))
            return QStringLiteral("sub-command of opcode %1 at offset %2: %3")
                .arg(hexByte(ins->opcode))
                .arg(ins->offset)
                .arg(error);
        if (sub.kind != Parameter::Constant)
            return QStringLiteral("sub-command of opcode %1 must be a constant")
                .arg(hexByte(ins->opcode));
        ins->sub = sub.value;
        info = findOp(ins->opcode, sub.value);
        if (!info)
            return QStringLiteral("unknown sub-command %1 of opcode %2 at offset %3")
                .arg(hexByte(sub.value), hexByte(ins->opcode))
                .arg(ins->offset);
    } else {
        info = findOp(ins->opcode, -1);
    }
    ins->name = QString::fromLatin1(info->name);
    if (info->subName)
        ins->subName = QString::fromLatin1(info->subName);
    const QString fullName
        = ins->subName.isEmpty() ? ins->name : ins->name + QLatin1Char('.') + ins->subName;

    // Stays -1 until a Count parameter has been read, which keeps a count of 0 distinct from
    // having no count.
    int repeat = -1;
    qint32 previous = 0;
    for (size_t i = 0; i < info->params.size(); ++i) {
        const FormalParameter &formal = info->params[i];
        const bool last = i + 1 == info->params.size();
        // With READY_SI and a count of 2, the five parameters up to the count are read once each
        // and the last one twice, giving seven entries in params. A count of 0 reads no result at
        // all.
        const int times = (last && repeat >= 0) ? repeat : 1;
        for (int n = 0; n < times; ++n) {
            const QString name = QString::fromLatin1(formal.name);
            Parameter param;
            QString error;
            if (!readParameter(code, pos, &param, &error))
                return QStringLiteral("parameter %1 of %2 at offset %3: %4")
                    .arg(name, fullName)
                    .arg(ins->offset)
                    .arg(error);
            const QString problem = checkParameter(param, formal.role, name, previous, frame);
            if (!problem.isEmpty())
                return QStringLiteral("%1 at offset %2: %3")
                    .arg(fullName)
                    .arg(ins->offset)
                    .arg(problem);
            if (formal.role == Role::Count)
                repeat = param.value;
            previous = param.value;
            // The three lists grow together, so that describe() can use one index for all of them.
            ins->params.append(param);
            ins->roles.append(formal.role);
            ins->names.append(name);
        }
    }
    return QString();
}

} // namespace

QString Parameter::place() const
{
    switch (kind) {
    case Global:
        return QStringLiteral("GV%1").arg(value);
    case Local:
        return QStringLiteral("LV%1").arg(value);
    case Text:
        return QString::fromLatin1(text);
    case Constant:
        break;
    }
    return QString::number(value);
}

QJsonObject Instruction::describe() const
{
    QJsonObject out{{QStringLiteral("op"), name}};
    if (!subName.isEmpty())
        out.insert(QStringLiteral("sub"), subName);
    // Results after a count go into one list, in their order.
    bool counted = false;
    // The repeated results share one name, so inserting them singly would leave only the last in
    // the object.
    QJsonArray results;
    for (int i = 0; i < params.size(); ++i) {
        const Parameter &p = params.at(i);
        switch (roles.at(i)) {
        case Role::Ports:
            // Both forms are logged because the letters cover bits 0 to 3 alone, while the number
            // also shows any higher bits.
            out.insert(QStringLiteral("mask"), p.value);
            out.insert(QStringLiteral("ports"), ByteCodeDecoder::portLetters(p.value));
            break;
        case Role::Count:
            counted = true;
            out.insert(names.at(i), p.value);
            break;
        case Role::Text:
        case Role::Out8:
        case Role::Out32:
        case Role::OutFloat:
        case Role::OutText:
            if (counted)
                results.append(p.place());
            else
                out.insert(names.at(i), p.place());
            break;
        default:
            out.insert(names.at(i), p.value);
            break;
        }
    }
    if (counted)
        out.insert(QStringLiteral("results"), results);
    return out;
}

// Bit 0 is A and bit 3 is D, so mask 5 gives "AC" and mask 0 gives an empty string.
QString ByteCodeDecoder::portLetters(int mask)
{
    QString letters;
    for (int i = 0; i < 4; ++i) {
        if (mask & (1 << i))
            letters.append(QLatin1Char(char('A' + i)));
    }
    return letters;
}

DecodedFrame ByteCodeDecoder::decode(const QByteArray &frame)
{
    DecodedFrame out;
    const uchar *data = reinterpret_cast<const uchar *>(frame.constData());
    // The counter and type are filled in as soon as enough bytes are there, before any fault is
    // set, so even a rejected frame carries them if it was long enough.
    if (frame.size() >= 4)
        out.counter = qFromLittleEndian<quint16>(data + 2);
    if (frame.size() >= 5) {
        out.type = data[4];
        out.replyWanted = !(out.type & 0x80);
        out.system = (out.type & 0x7F) == 0x01;
    }
    // Tested before the length, so a system command too short for the direct-command header is
    // still reported as a system command.
    if (out.system) {
        out.fault = QStringLiteral("system commands are not supported");
        return out;
    }
    if (frame.size() < 7) {
        out.fault
            = QStringLiteral("frame of %1 bytes is shorter than its header").arg(frame.size());
        return out;
    }
    const quint16 allocation = qFromLittleEndian<quint16>(data + 5);
    // The low ten bits are the global bytes and the upper six the local ones: 0x0804 means 4
    // globals and 2 locals. Both must be set before decoding starts, as checkParameter compares
    // against them.
    out.globals = allocation & 0x3FF;
    out.locals = allocation >> 10;
    if ((out.type & 0x7F) != 0x00) {
        out.replyWanted = false;
        out.fault = QStringLiteral("unknown command type %1").arg(hexByte(out.type));
        return out;
    }

    const QByteArray code = frame.mid(7);
    int pos = 0;
    // Each pass consumes at least the opcode byte, so the loop ends. A frame of exactly seven
    // bytes gives no instructions and no fault.
    while (pos < code.size()) {
        Instruction ins;
        const QString fault = decodeInstruction(code, &pos, out, &ins);
        if (!fault.isEmpty()) {
            out.fault = fault;
            // Instructions decoded before the fault stay in the list, so a caller has to test ok()
            // before running any of them.
            return out;
        }
        out.instructions.append(ins);
    }
    return out;
}
