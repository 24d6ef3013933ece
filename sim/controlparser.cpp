/*
 * Parses text lines into ControlCommand values for the simulator. ControlParser::parse splits a
 * line into words and tries the verbs in groups: those without arguments, those with a count, then
 * the ones with rules of their own. Each group returns as soon as its verb matches, so the
 * unknown-line error at the end is reached only when none did. Names of motors and sensors are
 * looked up through BrickState. The service and battery parsers are separate public functions that
 * write their outputs only on success.
 */
#include "controlparser.h"

#include "brickstate.h"

#include <QStringList>

#include <cmath>

namespace {

// "1" to "4" for the input ports (0-3), "A" to "D" for the outputs (4-7).
bool devicePort(const QString &text, int *port)
{
    // Exactly one character is accepted, in either case, and *port is left alone on failure. For
    // example "c" becomes C and gives 4 + 2 = 6, while "3" gives 2.
    if (text.size() != 1)
        return false;
    const char c = text.at(0).toUpper().toLatin1();
    if (c >= '1' && c <= '4')
        *port = c - '1';
    else if (c >= 'A' && c <= 'D')
        *port = 4 + c - 'A';
    else
        return false;
    return true;
}

// Accepts 0 and up. Text that is not a whole number, or is too large for an int, makes toInt fail,
// and *value then stays as it was.
bool count(const QString &text, int *value)
{
    bool ok = false;
    const int number = text.toInt(&ok);
    if (!ok || number < 0)
        return false;
    *value = number;
    return true;
}

} // namespace

// *error is set only with Error, and Empty leaves the command untouched. With Error the command
// may already be partly filled: "plug 1 foo" can fail on the kind after kind and port were stored.
// A caller should therefore use the command only after Ok, and start each line with a fresh one,
// since optional fields left out keep their old contents.
ControlParser::Result ControlParser::parse(const QString &line, ControlCommand *command,
                                           QString *error)
{
    const QStringList words = line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty() || words.constFirst().startsWith(QLatin1Char('#')))
        return Empty;
    // Only the verb is lower-cased here; the other words are passed on as they were typed.
    const QString verb = words.constFirst().toLower();
    const int arguments = words.size() - 1;

    struct Plain
    {
        const char *verb;
        ControlCommand::Kind kind;
    };
    static const Plain plain[] = {{"drop", ControlCommand::Drop},
                                  {"refuse-unlock", ControlCommand::RefuseUnlock},
                                  {"ignore-unlock", ControlCommand::IgnoreUnlock},
                                  {"beacon", ControlCommand::Beacon},
                                  {"state", ControlCommand::State},
                                  {"stall", ControlCommand::Stall},
                                  {"resume", ControlCommand::Resume},
                                  {"quit", ControlCommand::Quit}};
    for (const Plain &p : plain) {
        if (verb == QLatin1String(p.verb)) {
            if (arguments != 0) {
                *error = QStringLiteral("%1 takes no arguments").arg(verb);
                return Error;
            }
            command->kind = p.kind;
            return Ok;
        }
    }

    struct Counted
    {
        const char *verb;
        ControlCommand::Kind kind;
        const char *what;
    };
    static const Counted counted[] = {{"close-after", ControlCommand::CloseAfter, "frames"},
                                      {"split", ControlCommand::Split, "bytes"},
                                      {"coalesce", ControlCommand::Coalesce, "replies"},
                                      {"delay", ControlCommand::Delay, "milliseconds"}};
    for (const Counted &c : counted) {
        if (verb != QLatin1String(c.verb))
            continue;
        // Only split takes a second number. "split 3 20" gives number 3 and gapMs 20, while "split
        // 3" leaves gapMs as it was, which is 10 in a fresh command.
        const int allowed = c.kind == ControlCommand::Split ? 2 : 1;
        // The order matters: words.at(1) may be read only once the argument count has been
        // checked.
        if (arguments < 1 || arguments > allowed || !count(words.at(1), &command->number)) {
            *error = QStringLiteral("usage: %1 <%2>%3")
                         .arg(verb, QLatin1String(c.what),
                              allowed == 2 ? QStringLiteral(" [gap-ms]") : QString());
            return Error;
        }
        if (arguments == 2 && !count(words.at(2), &command->gapMs)) {
            *error = QStringLiteral("split: the gap must be a number of milliseconds");
            return Error;
        }
        command->kind = c.kind;
        return Ok;
    }

    if (verb == QLatin1String("service")) {
        if (arguments != 1 || !parseServiceTime(words.at(1), &command->service)) {
            *error = QStringLiteral("usage: service <ms>[:<jitter-ms>[:<per-opcode-ms>]]");
            return Error;
        }
        command->kind = ControlCommand::Service;
        return Ok;
    }

    if (verb == QLatin1String("battery")) {
        if (arguments != 2
            || !parseBattery(words.at(1), words.at(2), &command->volts, &command->percent)) {
            *error = QStringLiteral("usage: battery <volts> <percent 0-100>");
            return Error;
        }
        command->kind = ControlCommand::Battery;
        return Ok;
    }

    if (verb == QLatin1String("plug") || verb == QLatin1String("unplug")) {
        const bool plug = verb == QLatin1String("plug");
        const QString usage = plug ? QStringLiteral("usage: plug <port 1-4 or A-D> <kind>")
                                   : QStringLiteral("usage: unplug <port 1-4 or A-D>");
        if (arguments != (plug ? 2 : 1)) {
            *error = usage;
            return Error;
        }
        if (!devicePort(words.at(1), &command->port)) {
            *error = QStringLiteral("%1: no port '%2' (1 to 4, A to D)").arg(verb, words.at(1));
            return Error;
        }
        command->kind = plug ? ControlCommand::Plug : ControlCommand::Unplug;
        // Set before the kind is looked up, because unplug takes no kind and returns with exactly
        // these two values. For plug, the lookup below is given both fields to fill.
        command->type = 126;
        command->sensorKind = QStringLiteral("none");
        if (!plug)
            return Ok;
        // Ports 4 to 7 are the outputs, which take motor kinds; 0 to 3 take sensor kinds. The same
        // kind word is thus judged by the port it is meant for.
        const bool output = command->port >= 4;
        const bool known = output
            ? BrickState::motorKind(words.at(2), &command->type, &command->sensorKind)
            : BrickState::sensorKind(words.at(2), &command->type, &command->sensorKind);
        if (!known) {
            *error = output
                ? QStringLiteral("plug: unknown kind '%1' for an output port (large, medium, "
                                 "none or a type number)")
                      .arg(words.at(2))
                : QStringLiteral("plug: unknown kind '%1' for an input port (touch, color, "
                                 "ultrasonic, gyro, ir, none or a type number)")
                      .arg(words.at(2));
            return Error;
        }
        return Ok;
    }

    if (verb == QLatin1String("sensor")) {
        const QString usage = QStringLiteral("usage: sensor <port 1-4> <value> [kind] [mode]");
        if (arguments < 2 || arguments > 4) {
            *error = usage;
            return Error;
        }
        bool ok = false;
        const int port = words.at(1).toInt(&ok);
        if (!ok || port < 1 || port > 4) {
            *error = QStringLiteral("sensor: port must be 1 to 4");
            return Error;
        }
        const float value = words.at(2).toFloat(&ok);
        if (!ok) {
            *error = QStringLiteral("sensor: '%1' is not a number").arg(words.at(2));
            return Error;
        }
        command->kind = ControlCommand::Sensor;
        // Ports are written 1 to 4 but stored from 0, so "sensor 2 40" sets port 1 and value 40.
        command->port = port - 1;
        command->value = value;
        // Both stay at -1, meaning keep what is there, unless the line names a kind or a mode. A
        // mode can be given only after a kind, because the words are taken by position.
        command->type = -1;
        command->mode = -1;
        if (arguments >= 3
            && !BrickState::sensorKind(words.at(3), &command->type, &command->sensorKind)) {
            *error = QStringLiteral("sensor: unknown kind '%1' (touch, color, ultrasonic, gyro, "
                                    "ir, none or a type number)")
                         .arg(words.at(3));
            return Error;
        }
        if (arguments == 4 && (!count(words.at(4), &command->mode) || command->mode > 127)) {
            *error = QStringLiteral("sensor: mode must be a number from 0 to 127");
            return Error;
        }
        return Ok;
    }

    *error = QStringLiteral("unknown control line '%1'").arg(verb);
    return Error;
}

bool ControlParser::parseServiceTime(const QString &text, ServiceTime *time)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    // Filled in locally and copied out at the end, so a bad third part cannot leave *time half
    // changed. Parts that are missing keep the defaults of ServiceTime.
    ServiceTime parsed;
    // Splitting always yields at least one part, so at(0) is valid even for empty text, which
    // count then refuses. An empty part, as in "5:", is refused the same way.
    if (parts.size() > 3 || !count(parts.at(0), &parsed.ms)
        || (parts.size() >= 2 && !count(parts.at(1), &parsed.jitterMs)))
        return false;
    if (parts.size() == 3) {
        // Milliseconds with a fraction, kept to the microsecond; a second per
        // opcode at most, so that a long frame cannot overflow the wait.
        bool ok = false;
        const double ms = parts.at(2).toDouble(&ok);
        if (!ok || !std::isfinite(ms) || ms < 0 || ms > MaxPerOpcodeMs)
            return false;
        // "5:2:0.05" gives 0.05 * 1000 = 50 microseconds. Rounding is used because a decimal
        // fraction may come out slightly below the whole number and would lose one if cut off. The
        // limit checked above keeps the result within 1000000.
        parsed.perOpcodeUs = int(std::lround(ms * 1000));
    }
    *time = parsed;
    return true;
}

bool ControlParser::parseBattery(const QString &volts, const QString &percent, float *voltsOut,
                                 int *percentOut)
{
    bool ok = false;
    const float v = volts.toFloat(&ok);
    // The finite check is needed since toFloat also accepts "nan" and "inf", and a NaN would pass
    // the comparison with 0.
    if (!ok || !std::isfinite(v) || v < 0)
        return false;
    const int p = percent.toInt(&ok);
    if (!ok || p < 0 || p > 100)
        return false;
    *voltsOut = v;
    *percentOut = p;
    return true;
}
