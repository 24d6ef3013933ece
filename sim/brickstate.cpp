/*
 * Simulates the device side of an EV3 brick: decoded instructions change motor and sensor state
 * held in memory, and results go back into the command's own globals or locals.
 * BrickState::execute picks a handler by opcode; each handler writes its result bytes through
 * writeResult and returns JSON fields describing what was read or why nothing was done. Timed
 * motor runs outlast the instruction: runTimed starts one timer per port, and finishTimed ends the
 * run later from the event loop, so an event loop must be running. Sensor reads ask the installed
 * source first and fall back to the value stored by setSensor. toJson gives a snapshot of the same
 * state.
 */
#include "brickstate.h"

#include "eventlog.h"

#include <QJsonArray>
#include <QtEndian>

#include <cmath>
#include <limits>

namespace {

// Float to integer: truncation toward zero, NaN as 0, out of range clamped.
qint32 toInt32(float value)
{
    // NaN has to go first: it compares false with both limits below and would reach the cast,
    // which is undefined for it.
    if (std::isnan(value))
        return 0;
    // As a float this limit rounds up to 2147483648, the first value that no longer fits. The next
    // smaller float, 2147483520, still goes through the cast.
    if (value >= 2147483647.0f)
        return std::numeric_limits<qint32>::max();
    if (value <= -2147483648.0f)
        return std::numeric_limits<qint32>::min();
    return qint32(value);
}

// The upper limit is fixed at 100; callers pass 0 for sensor percentages and -100 for motor power
// or speed, where the sign is the direction.
int clampPercent(int value, int low)
{
    return qBound(low, value, 100);
}

// Overwrites bytes in place, so the memory keeps its size. A place that is not global counts as
// local, and a result that would run past the end is dropped whole rather than cut.
void writeResult(const Parameter &place, const QByteArray &bytes, BrickState::Memory *memory)
{
    QByteArray &target = place.kind == Parameter::Global ? memory->globals : memory->locals;
    // The decoder has checked that the place fits; stay safe all the same.
    if (place.value < 0 || place.value + bytes.size() > target.size())
        return;
    target.replace(place.value, bytes.size(), bytes);
}

// Keeps just the low eight bits as a signed byte, so callers must pass -128 to 127.
QByteArray int8Bytes(int value)
{
    return QByteArray(1, char(qint8(value)));
}

// Results are little-endian whatever machine this runs on.
QByteArray int32Bytes(qint32 value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian<qint32>(value, bytes.data());
    return bytes;
}

QByteArray floatBytes(float value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian<float>(value, bytes.data());
    return bytes;
}

// A text result: at most length - 1 bytes and a terminating zero, padded.
QByteArray textBytes(const QString &text, int length)
{
    // Cuts after the conversion to UTF-8, because length counts bytes and not characters. With
    // length 8, "V0.60" becomes its 5 bytes and 3 zeros; with length 4 it becomes "V0." and one
    // zero. A length of 0 or less gives no bytes at all.
    QByteArray bytes = text.toUtf8().left(qMax(0, length - 1));
    bytes.append(QByteArray(qMax(0, length - bytes.size()), '\0'));
    return bytes;
}

QJsonValue jsonFloat(float value)
{
    // JSON has no NaN or infinity; show those as text.
    if (std::isfinite(value))
        return double(value);
    return QString::number(double(value));
}

QJsonObject ignoredLayer(int layer)
{
    return {{QStringLiteral("ignored"), QStringLiteral("no brick on layer %1").arg(layer)}};
}

} // namespace

// The log is used without a null check when a device is plugged or a timed run ends, so it must be
// valid and outlive this object.
BrickState::BrickState(const QString &brickName, EventLog *log, QObject *parent)
    : QObject(parent)
    , m_log(log)
    , m_brickName(brickName)
{
    for (int i = 0; i < 4; ++i) {
        m_timers[i].setSingleShot(true);
        // i is captured by value, so each timer ends the run of its own port.
        connect(&m_timers[i], &QTimer::timeout, this, [this, i] { finishTimed(i); });
    }
}

// Tries the names first, ignoring case, then a type number from 0 to 127, which fits the signed
// byte a type is reported in. Type and kind are left untouched when false is returned.
bool BrickState::sensorKind(const QString &text, int *type, QString *kind)
{
    static const struct
    {
        const char *name;
        int type;
    } kinds[] = {{"touch", 16}, {"color", 29}, {"colour", 29},   {"ultrasonic", 30},
                 {"gyro", 32},  {"ir", 33},    {"infrared", 33}, {"none", 126}};
    const QString lower = text.toLower();
    for (const auto &k : kinds) {
        if (lower == QLatin1String(k.name)) {
            *type = k.type;
            *kind = lower == QLatin1String("colour") ? QStringLiteral("color")
                : lower == QLatin1String("infrared") ? QStringLiteral("ir")
                                                     : lower;
            return true;
        }
    }
    bool ok = false;
    const int number = text.toInt(&ok);
    if (!ok || number < 0 || number > 127)
        return false;
    *type = number;
    *kind = text;
    // A number with a known name gets that name, and one without keeps its digits as the kind. The
    // first match wins, so the table must list "color" before "colour" and "ir" before "infrared":
    // 29 gives "color" and 33 gives "ir".
    for (const auto &k : kinds) {
        if (k.type == number) {
            *kind = QString::fromLatin1(k.name);
            break;
        }
    }
    return true;
}

bool BrickState::motorKind(const QString &text, int *type, QString *kind)
{
    static const struct
    {
        const char *name;
        int type;
    } kinds[] = {{"large", 7}, {"medium", 8}, {"none", 126}};
    const QString lower = text.toLower();
    for (const auto &k : kinds) {
        if (lower == QLatin1String(k.name)) {
            *type = k.type;
            *kind = lower;
            return true;
        }
    }
    bool ok = false;
    const int number = text.toInt(&ok);
    if (!ok || number < 0 || number > 127)
        return false;
    *type = number;
    *kind = text;
    // No early exit is needed, as each type number occurs once in this table.
    for (const auto &k : kinds) {
        if (k.type == number)
            *kind = QString::fromLatin1(k.name);
    }
    return true;
}

// Changes the type and kind of the port and nothing else: the mode, the value and a run under way
// stay as they are. Port 5 is output B, held in m_outputs[1]; port 2 is the input logged as "3".
void BrickState::plug(int port, int type, const QString &kind)
{
    const bool output = port >= 4;
    int &portType = output ? m_outputs[port - 4].type : m_inputs[port].type;
    QString &portKind = output ? m_outputs[port - 4].kind : m_inputs[port].kind;
    // A copy, taken before the reference is written through, so that the event can still tell what
    // was there.
    const QString was = portKind;
    portType = type;
    portKind = kind;
    const QString name
        = output ? QString(QLatin1Char(char('A' + port - 4))) : QString::number(port + 1);
    if (type == 126) {
        m_log->write(QStringLiteral("unplug"),
                     {{QStringLiteral("port"), name}, {QStringLiteral("was"), was}});
        return;
    }
    m_log->write(QStringLiteral("plug"),
                 {{QStringLiteral("port"), name},
                  {QStringLiteral("kind"), kind},
                  {QStringLiteral("type"), type},
                  {QStringLiteral("was"), was}});
}

// The value is always stored; a negative type keeps both type and kind, and a negative mode keeps
// the mode. The port must be 0 to 3.
void BrickState::setSensor(int port, float value, int type, const QString &kind, int mode)
{
    Input &in = m_inputs[port];
    in.value = value;
    if (type >= 0) {
        in.type = type;
        in.kind = kind;
    }
    if (mode >= 0)
        in.mode = mode;
}

void BrickState::setBattery(float volts, int percent)
{
    m_batteryVolts = volts;
    m_batteryPercent = percent;
}

float BrickState::inputValue(int port, int mode) const
{
    // Ports 16-19 are the motors' own rotation sensors; nothing turns here.
    if (port < 0 || port >= 4)
        return 0.0f;
    // The source is tested before the call, since calling an empty std::function throws. If it
    // returns false, whatever it put here is ignored and the stored value counts.
    float measured = 0;
    // Mode -1 keeps the sensor's mode.
    if (m_sensorSource && m_sensorSource(port, mode < 0 ? m_inputs[port].mode : mode, &measured))
        return measured;
    return m_inputs[port].value;
}

QJsonObject BrickState::execute(const Instruction &ins, Memory *memory)
{
    if (ins.opcode == 0x94 || ins.opcode == 0x95 || ins.opcode == 0x96)
        return executeSound(ins, memory);
    if (ins.opcode == 0x99 || ins.opcode == 0x9A || ins.opcode == 0x9D)
        return executeInput(ins, memory);
    // The whole output range goes to one handler, which also takes the opcodes in it that have no
    // effect here.
    if (ins.opcode >= 0xA2 && ins.opcode <= 0xB3)
        return executeOutput(ins, memory);
    if (ins.opcode == 0x81)
        return executeInfo(ins, memory);
    if (ins.opcode == 0xD3 && ins.sub == 0x0D) {
        // Parameter 0 is the size of the result in bytes and parameter 1 its place. The returned
        // field holds the full name even where the size cuts the written one.
        writeResult(ins.params.at(1), textBytes(m_brickName, ins.value(0)), memory);
        return {{QStringLiteral("value"), m_brickName}};
    }
    return {}; // NOP
}

QJsonObject BrickState::executeInfo(const Instruction &ins, Memory *memory)
{
    // The battery as set, and the firmware the brick shipped with.
    switch (ins.sub) {
    case 0x01:
        writeResult(ins.params.at(0), floatBytes(m_batteryVolts), memory);
        return {{QStringLiteral("value"), jsonFloat(m_batteryVolts)}};
    case 0x12:
        writeResult(ins.params.at(0), int8Bytes(m_batteryPercent), memory);
        return {{QStringLiteral("value"), m_batteryPercent}};
    default:
        break;
    }
    // Any sub-command not matched so far gets the last text, so a new one needs its own case
    // before this point.
    const QString text = ins.sub == 0x03 ? QStringLiteral("Linux 2.6.33-rc4")
        : ins.sub == 0x09                ? QStringLiteral("V0.60")
                                         : QStringLiteral("V1.10E");
    writeResult(ins.params.at(1), textBytes(text, ins.value(0)), memory);
    return {{QStringLiteral("value"), text}};
}

QJsonObject BrickState::executeSound(const Instruction &ins, Memory *memory)
{
    // Tones are recorded and never played, so a test for a sound still playing is answered with 0
    // at once.
    if (ins.opcode == 0x95) {
        writeResult(ins.params.at(0), int8Bytes(0), memory);
        return {{QStringLiteral("value"), 0}};
    }
    if (ins.opcode != 0x94)
        return {};
    switch (ins.sub) {
    case 0x01: {
        Tone tone;
        tone.volume = ins.value(0);
        tone.frequency = ins.value(1);
        tone.duration = ins.value(2);
        addTone(tone);
        return {};
    }
    case 0x02:
    // Repeated play is recorded like a single one: one entry with the file name, its frequency and
    // duration left at 0.
    case 0x03: {
        Tone tone;
        tone.volume = ins.value(0);
        tone.file = ins.params.at(1).place();
        addTone(tone);
        return {};
    }
    default:
        return {};
    }
}

QJsonObject BrickState::executeInput(const Instruction &ins, Memory *memory)
{
    const int layer = ins.value(0);
    // Answered before a port is looked at, since it concerns the layer alone; the stored inputs
    // stay as they are.
    if (ins.sub == 0x0A)
        return layer == 0 ? QJsonObject() : ignoredLayer(layer);
    const int port = ins.value(1);
    const bool here = layer == 0;

    // Reports type and mode without measuring. Port 17 is output B, m_outputs[1], and gives type 7
    // with the default large motor. The layer is tested first, so a port on another layer is never
    // used as an index; it reads as 126, nothing connected.
    if (ins.sub == 0x05) {
        // 16-19: the output ports, as the firmware numbers them here.
        const int type = !here ? 126 : port < 4 ? m_inputs[port].type : m_outputs[port - 16].type;
        // Outputs hold no mode of their own, so they report 0.
        const int mode = here && port < 4 ? m_inputs[port].mode : 0;
        writeResult(ins.params.at(2), int8Bytes(type), memory);
        writeResult(ins.params.at(3), int8Bytes(mode), memory);
        QJsonObject out{{QStringLiteral("values"), QJsonArray{type, mode}}};
        return here ? out : ignoredLayer(layer);
    }

    // INPUT_READ, INPUT_READSI and the READY_* sub-commands: every result
    // place after the mode gets the port's value, in the opcode's unit.
    const float value = here ? inputValue(port, ins.value(3)) : 0.0f;
    // The unit decides the width of each result: percent one byte, raw four bytes as an integer,
    // otherwise a float. A value of 42.7 is written as 42, 42 or 42.7; 150 in percent becomes 100.
    const bool percent = ins.opcode == 0x9A || ins.sub == 0x1B;
    const bool raw = ins.sub == 0x1C;
    QJsonArray values;
    for (int i = 4; i < ins.params.size(); ++i) {
        // Parameters 0 to 3 are layer, port, type and mode; the requested type has no influence on
        // the value. Later parameters that are not result places, judged by role, are passed over.
        const Role role = ins.roles.at(i);
        if (role != Role::Out8 && role != Role::Out32 && role != Role::OutFloat)
            continue;
        if (percent) {
            const int pct = clampPercent(toInt32(value), 0);
            writeResult(ins.params.at(i), int8Bytes(pct), memory);
            values.append(pct);
        } else if (raw) {
            const qint32 number = toInt32(value);
            writeResult(ins.params.at(i), int32Bytes(number), memory);
            values.append(number);
        } else {
            writeResult(ins.params.at(i), floatBytes(value), memory);
            values.append(jsonFloat(value));
        }
    }
    // For another layer the places have still been written, with zeros, and the event carries both
    // those values and the reason.
    QJsonObject out{{QStringLiteral("values"), values}};
    if (!here)
        out.insert(QStringLiteral("ignored"), ignoredLayer(layer).value(QStringLiteral("ignored")));
    return out;
}

QJsonObject BrickState::executeOutput(const Instruction &ins, Memory *memory)
{
    // Unlike the inputs, an output command for another layer writes no result: its places keep
    // what they held.
    const int layer = ins.value(0);
    if (layer != 0)
        return ignoredLayer(layer);

    // These two take a single port number, 0 to 3, where the others take a bit mask, so they are
    // answered before the mask is formed.
    switch (ins.opcode) {
    case 0xA8: { // OUTPUT_READ
        const Output &out = m_outputs[ins.value(1)];
        // The sign combines direction and polarity: value 50 with polarity -1 reads as -50. A
        // stopped motor reads 0 even though its value is kept.
        const int speed = out.running ? out.value * out.polarity : 0;
        writeResult(ins.params.at(2), int8Bytes(speed), memory);
        writeResult(ins.params.at(3), int32Bytes(0), memory);
        return {{QStringLiteral("values"), QJsonArray{speed, 0}}};
    }
    case 0xB3: // OUTPUT_GET_COUNT
        writeResult(ins.params.at(2), int32Bytes(0), memory);
        return {{QStringLiteral("values"), QJsonArray{0}}};
    default:
        break;
    }

    // Bit 0 is output A and bit 3 output D, so a mask of 5 means A and C.
    const int mask = ins.value(1) & 0x0F;
    if (ins.opcode == 0xA9) { // OUTPUT_TEST
        int busy = 0;
        for (int i = 0; i < 4; ++i) {
            // Busy means a timed run that has not ended. A motor set going by OUTPUT_START runs
            // without counting as busy.
            if ((mask & (1 << i)) && m_outputs[i].timed)
                busy = 1;
        }
        writeResult(ins.params.at(2), int8Bytes(busy), memory);
        return {{QStringLiteral("values"), QJsonArray{busy}}};
    }

    for (int i = 0; i < 4; ++i) {
        if (!(mask & (1 << i)))
            continue;
        Output &out = m_outputs[i];
        switch (ins.opcode) {
        case 0xA3: // OUTPUT_STOP
            out.running = false;
            out.timed = false;
            out.brake = ins.value(2) != 0;
            // Without this the timer of an interrupted timed run would still fire, stop whatever
            // run had begun since and replace the brake setting.
            m_timers[i].stop();
            break;
        // Sets the value without starting the motor; a running one takes it over at once.
        case 0xA4: // OUTPUT_POWER
        case 0xA5: // OUTPUT_SPEED
            out.regulation = ins.opcode == 0xA4 ? QStringLiteral("power") : QStringLiteral("speed");
            out.value = clampPercent(ins.value(2), -100);
            break;
        case 0xA6: // OUTPUT_START
            out.running = true;
            out.brake = false;
            break;
        case 0xA7: // OUTPUT_POLARITY: 0 turns the direction round
            // Zero flips the present polarity, so two such commands cancel out; any other value
            // sets it by its sign.
            out.polarity = ins.value(2) == 0 ? -out.polarity : (ins.value(2) > 0 ? 1 : -1);
            break;
        case 0xAC: // OUTPUT_STEP_POWER and the other step forms: no rotation is
        case 0xAE: // simulated, so they run until stopped
        case 0xB0:
            out.regulation = ins.opcode == 0xAC ? QStringLiteral("power") : QStringLiteral("speed");
            out.value = clampPercent(ins.value(2), -100);
            out.running = true;
            out.brake = false;
            break;
        default: // OUTPUT_RESET, OUTPUT_READY, OUTPUT_CLR_COUNT, timed forms below
            break;
        }
    }

    // Timed forms stand outside the loop because runTimed goes through the mask itself.
    if (ins.opcode == 0xAD || ins.opcode == 0xAF) {
        // Ramp up, steady run and ramp down are added into one span at full value: 100, 800 and
        // 100 give 1000 ms. The sum is made in 64 bits so that three large parameters cannot
        // overflow.
        const qint64 ms = qint64(ins.value(3)) + ins.value(4) + ins.value(5);
        runTimed(mask, ins.opcode == 0xAD ? QStringLiteral("power") : QStringLiteral("speed"),
                 ins.value(2), ms, ins.value(6) != 0);
    } else if (ins.opcode == 0xB1) {
        // Parameter 3, the turn ratio, is not used: each port in the mask gets the same speed.
        runTimed(mask, QStringLiteral("speed"), ins.value(2), ins.value(4), ins.value(5) != 0);
    }
    // Sent once per instruction, after all ports in the mask are updated, so a listener sees them
    // change together. It is also sent when the opcode changed nothing.
    Q_EMIT outputsChanged();
    return {};
}

void BrickState::addTone(const Tone &tone)
{
    // A long session keeps the latest tones only.
    if (m_tones.size() >= MaxTones)
        m_tones.removeFirst();
    m_tones.append(tone);
    // Counts on after old tones are dropped: after 1001 tones the list holds 1000 and the count is
    // 1001.
    ++m_toneCount;
}

void BrickState::runTimed(int mask, const QString &regulation, int value, qint64 ms, bool brake)
{
    // QTimer takes an int, so longer spans are cut to its maximum, and a negative one becomes 0,
    // which ends the run on the next pass of the event loop.
    const int interval = int(qBound<qint64>(0, ms, std::numeric_limits<int>::max()));
    for (int i = 0; i < 4; ++i) {
        if (!(mask & (1 << i)))
            continue;
        Output &out = m_outputs[i];
        out.regulation = regulation;
        out.value = clampPercent(value, -100);
        out.running = true;
        out.brake = false;
        out.timed = true;
        // The wish to brake is kept apart until the run ends, because brake itself must be false
        // while the motor turns.
        m_timedBrake[i] = brake;
        // Starting a timer that is already running restarts it, so a new timed run replaces the
        // earlier one and only the new end is reported.
        m_timers[i].start(interval);
    }
}

// Runs when the port's timer expires, not when a stop command comes, so an interrupted run leaves
// no "output-done" event. Regulation and value stay for the next start.
void BrickState::finishTimed(int port)
{
    Output &out = m_outputs[port];
    out.running = false;
    out.timed = false;
    out.brake = m_timedBrake[port];
    Q_EMIT outputsChanged();
    m_log->write(QStringLiteral("output-done"),
                 {{QStringLiteral("port"), QString(QLatin1Char(char('A' + port)))},
                  {QStringLiteral("brake"), out.brake}});
}

// Reads the stored state alone. A sensor source is not asked, so an input's value here can differ
// from what a read command gets.
QJsonObject BrickState::toJson() const
{
    QJsonArray outputs;
    for (int i = 0; i < 4; ++i) {
        const Output &out = m_outputs[i];
        outputs.append(QJsonObject{{QStringLiteral("port"), QString(QLatin1Char(char('A' + i)))},
                                   {QStringLiteral("regulation"), out.regulation},
                                   {QStringLiteral("value"), out.value},
                                   {QStringLiteral("polarity"), out.polarity},
                                   {QStringLiteral("running"), out.running},
                                   {QStringLiteral("brake"), out.brake},
                                   {QStringLiteral("timed"), out.timed},
                                   {QStringLiteral("kind"), out.kind},
                                   {QStringLiteral("type"), out.type}});
    }
    QJsonArray inputs;
    for (int i = 0; i < 4; ++i) {
        const Input &in = m_inputs[i];
        // Inputs are numbered from 1, as in the plug events, though stored from 0.
        inputs.append(QJsonObject{{QStringLiteral("port"), i + 1},
                                  {QStringLiteral("kind"), in.kind},
                                  {QStringLiteral("type"), in.type},
                                  {QStringLiteral("mode"), in.mode},
                                  {QStringLiteral("value"), jsonFloat(in.value)}});
    }
    QJsonArray tones;
    for (const Tone &tone : m_tones) {
        QJsonObject t{{QStringLiteral("volume"), tone.volume}};
        // The file name tells the two sorts of tone apart, so each entry shows just the fields
        // that were set for it.
        if (tone.file.isEmpty()) {
            t.insert(QStringLiteral("frequency"), tone.frequency);
            t.insert(QStringLiteral("duration"), tone.duration);
        } else {
            t.insert(QStringLiteral("file"), tone.file);
        }
        tones.append(t);
    }
    // The count is passed as a double, the form in which JSON numbers are held; it stays exact up
    // to 2^53. It can exceed the length of the tones list.
    return {{QStringLiteral("battery"),
             QJsonObject{{QStringLiteral("volts"), jsonFloat(m_batteryVolts)},
                         {QStringLiteral("percent"), m_batteryPercent}}},
            {QStringLiteral("outputs"), outputs},
            {QStringLiteral("inputs"), inputs},
            {QStringLiteral("tones"), tones},
            {QStringLiteral("tone_count"), double(m_toneCount)}};
}
