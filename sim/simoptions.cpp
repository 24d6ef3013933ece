/*
 * Fills a SimOptions from the program's arguments and tells the caller whether to run or to end,
 * and with which kind of exit. The struct comes in holding the defaults: an option that is not
 * given leaves its field alone, except for the plain flags, which are assigned at the end. Syntax
 * is checked first, then help and version, then stray words, then each value, and the world's
 * options last. The first failure prints one message and stops, and fields accepted before it stay
 * changed, so the struct is fit for use only after Run. The help text for control lines is kept
 * here as well, next to the options it is printed with.
 */
#include "simoptions.h"

#include "controlparser.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>

#include <cstdio>

namespace {

// Printed by --help between the option list and worldControlHelp. Being a raw string, it shows
// quotes and sequences such as \r\n just as they are typed here, and the line break right after
// the opening bracket gives the blank line that sets it off from the option list. Nothing ties it
// to ControlParser, so a change to a control line's syntax or to an event's name has to be made
// here too.
const char controlHelp[] = R"(
Control lines (one per line on standard input; each is answered by a
"control" event with "ok" true or false):
  sensor <port 1-4> <value> [kind] [mode]
                      Set the value that reads of input port <port> return.
                      kind: touch, color, ultrasonic, gyro, ir, none or an
                      EV3 type number; mode: the sensor mode number.
  plug <port> <kind>  Plug a device into a port, which GET_TYPEMODE then
                      reports: input ports 1-4 take touch, color,
                      ultrasonic, gyro, ir, none or an EV3 type number;
                      output ports A-D take large, medium, none or a type
                      number. Logged as a "plug" event.
  unplug <port>       Unplug the device on port 1-4 or A-D (type 126, none),
                      logged as an "unplug" event. Input ports start with
                      none, output ports with a large motor each.
  drop                Abort every open connection at once.
  close-after <N>     Close the connection after N more frames (0: off).
  refuse-unlock       Answer the next unlock request with "Reject\r\n\r\n".
  ignore-unlock       Give the next unlock request no answer at all.
  split <bytes> [gap-ms]
                      Write each following reply in pieces of <bytes> bytes,
                      flushed one by one, <gap-ms> apart (default 10).
                      split 0 turns it off.
  coalesce <N>        Hold replies and write N of them in one write
                      (0 or 1: off; held replies are written at once).
  delay <ms>          Delay every following reply by <ms> (0: off).
  service <ms>[:<jitter-ms>[:<per-opcode-ms>]]
                      Execute frames one at a time, each taking <ms> give or
                      take up to <jitter-ms>, plus <per-opcode-ms> for each
                      opcode in it, as a brick does (0: at once).
  stall               Stop executing and answering, with the connections
                      left open; frames queue up, no beacons go out.
  resume              Run again: the queued frames execute in order.
  battery <volts> <percent>
                      What GET_VBATT and GET_LBATT answer from now on.
  beacon              Send one beacon now.
  state               Print the port state as a "state" event.
  quit                Stop the simulator.

End of standard input does not stop the simulator; SIGTERM, SIGINT or a
"quit" line do.

One client at a time, as a brick: while a client holds the unlocked
connection, a new connection is closed at once, before a byte is answered
(its "connect" event has "busy" true, its "disconnect" the reason "busy"),
and so is a connection whose unlock request comes meanwhile (its "unlock"
event has the result "busy"). --clients N lets N clients hold it at once.

Events (one compact JSON object per line on standard output, each with
"event" and "t", milliseconds since start; with --clock also "mono_us"): start, beacon, answer, connect,
unlock, frame, command, reply, held, write, output-done, fault, control,
plug, unplug, state, stall, resume, stdin-closed, close, disconnect, stop. A frame's
events are written when it is executed. Lines are written together
once per pass of the event loop. --events summary leaves out frame, command,
reply, held and write; --events none prints nothing.

Exit codes:
  0  stopped by SIGTERM, SIGINT or a "quit" line; also after --help and
     --version
  1  a socket could not be opened: the TCP port or the beacon's UDP port is
     taken or not available
  2  bad usage: an unknown option or a bad value
)";

// Writes *port only on success, so a refused text leaves the default in place. Port 0 is accepted.
bool parsePort(const QString &text, quint16 *port)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    // toUInt() already refuses empty text, a minus sign and trailing letters such as "5555x". The
    // upper limit has to be tested before the cast, because quint16 would wrap: 65536 would become
    // 0 and 65541 would become 5.
    if (!ok || value > 65535)
        return false;
    *port = quint16(value);
    return true;
}

// Works like parsePort(), for a whole number of milliseconds. Zero passes, since it has a meaning
// of its own for the beacon interval.
bool parseMs(const QString &text, int *ms)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    // toInt() accepts a minus sign, so negative numbers need their own test. A number above
    // 2147483647 does not fit an int and clears ok.
    if (!ok || value < 0)
        return false;
    *ms = value;
    return true;
}

// Returns ExitError itself, so that a check can report and leave in a single statement.
OptionsResult fail(const QString &message)
{
    // Goes to standard error because standard output carries the JSON event lines. The message is
    // an argument of the format and not the format itself, so a percent sign typed by the user is
    // printed as it is.
    std::fprintf(stderr, "ev3-sim: %s\nTry 'ev3-sim --help'.\n", qPrintable(message));
    return OptionsResult::ExitError;
}

} // namespace

// 'options' must not be null and must already hold the defaults, because the help text quotes some
// of them from it.
OptionsResult parseOptions(const QStringList &arguments, SimOptions *options)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A LEGO Mindstorms EV3 brick on the network, simulated: it sends the discovery\n"
        "beacon, accepts the answer datagram and the TCP connection, answers the unlock\n"
        "request, decodes direct commands, keeps motor, sensor and sound state and\n"
        "answers commands that want a reply. Events go to stdout as JSON lines."));
    // An ordinary option that Qt does not act on by itself: the isSet(help) branch below decides
    // what is printed, which lets the control line texts follow Qt's own.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Show the version and exit."));
    // The default shown for the serial number and for the name is read from the struct. The other
    // options have their defaults typed into the description, so a new default in SimOptions must
    // be repeated there by hand.
    const QCommandLineOption serial(
        QStringLiteral("serial"),
        QStringLiteral("Serial number in the beacon, 12 hexadecimal digits (default %1).")
            .arg(options->serial),
        QStringLiteral("HEX"));
    const QCommandLineOption name(
        QStringLiteral("name"),
        QStringLiteral("Brick name in the beacon (default %1).").arg(options->name),
        QStringLiteral("NAME"));
    const QCommandLineOption beaconTo(
        QStringLiteral("beacon-to"),
        QStringLiteral("Destination address of the beacon (default 255.255.255.255)."),
        QStringLiteral("ADDRESS"));
    const QCommandLineOption beaconPort(
        QStringLiteral("beacon-port"),
        QStringLiteral("Destination UDP port of the beacon (default 3015)."),
        QStringLiteral("PORT"));
    const QCommandLineOption beaconInterval(
        QStringLiteral("beacon-interval"),
        QStringLiteral("Milliseconds between beacons (default 10000; 0: only on the "
                       "\"beacon\" control line). The first goes out at start."),
        QStringLiteral("MS"));
    const QCommandLineOption beaconFromPort(
        QStringLiteral("beacon-from-port"),
        QStringLiteral("Source UDP port of the beacon (default 5555). Answer datagrams are "
                       "taken on it and on the advertised port."),
        QStringLiteral("PORT"));
    const QCommandLineOption listen(
        QStringLiteral("listen"),
        QStringLiteral("Local address for the TCP and UDP sockets (default: any)."),
        QStringLiteral("ADDRESS"));
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("TCP port, also advertised in the beacon (default 5555)."),
        QStringLiteral("PORT"));
    const QCommandLineOption strict(
        QStringLiteral("strict"),
        QStringLiteral("Accept only the exact unlock request \"GET /target?sn=<serial> "
                       "VMTP1.0\\nProtocol: EV3\" with the broadcast serial."));
    const QCommandLineOption noAnswer(
        QStringLiteral("no-answer-needed"),
        QStringLiteral("Serve TCP connections whose peer never answered a beacon."));
    // Matters only while an answer is required. With --no-answer-needed the simulator allows a
    // connection as soon as it has accepted it, unless it is busy, so there is no answer to wait
    // for.
    const QCommandLineOption grace(
        QStringLiteral("answer-grace"),
        QStringLiteral("Milliseconds a TCP connection may wait for its peer's answer "
                       "datagram before it is closed (default 2000)."),
        QStringLiteral("MS"));
    const QCommandLineOption events(
        QStringLiteral("events"),
        QStringLiteral("Which events to print: all (default), summary (all but the per-frame "
                       "events frame, command, reply, held and write) or none."),
        QStringLiteral("WHICH"));
    const QCommandLineOption clock(
        QStringLiteral("clock"),
        QStringLiteral("Add \"mono_us\", the time on CLOCK_MONOTONIC in microseconds, to every "
                       "event line, to compare times with other programs on this machine."));
    const QCommandLineOption service(
        QStringLiteral("service"),
        QStringLiteral("Execute frames one at a time, in order, each taking MS milliseconds "
                       "give or take up to JITTER (uniform, never below 0), plus PER_OPCODE "
                       "milliseconds (a fraction allowed, e.g. 5:1:0.05) for each opcode in "
                       "the frame, as a brick does (default 0: at once). A real brick over "
                       "WiFi is thought to take a few ms a command and well under 0.1 ms an "
                       "opcode: estimates, not measured on a brick."),
        QStringLiteral("MS[:JITTER[:PER_OPCODE]]"));
    const QCommandLineOption battery(
        QStringLiteral("battery"),
        QStringLiteral("What GET_VBATT and GET_LBATT answer (default 8.0:100)."),
        QStringLiteral("VOLTS:PERCENT"));
    const QCommandLineOption clients(
        QStringLiteral("clients"),
        QStringLiteral("How many clients may hold an unlocked connection at once (default 1, "
                       "as a brick). While that many do, a new connection is closed at once, "
                       "before any answer, and so is one whose unlock request comes then."),
        QStringLiteral("N"));
    // An option left out of this list would be refused by parse() as unknown, and isSet() would be
    // false for it, so a new option needs an entry here as well as its declaration.
    parser.addOptions({help, version, serial, name, beaconTo, beaconPort, beaconInterval,
                       beaconFromPort, listen, port, strict, noAnswer, grace, events, clock,
                       service, battery, clients});
    // The world's options join the same parser before parse() runs. readWorldOptions() picks their
    // values out again near the end.
    addWorldOptions(&parser);

    // parse() skips the first argument as the program's name and only reports errors. process()
    // would print the message and end the program by itself, past fail() and the caller.
    if (!parser.parse(arguments))
        return fail(parser.errorText());
    // Comes before the values are checked, so "--help --port x" still prints the help and ends
    // with ExitOk. An unknown option has already failed above, even next to --help.
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        // fputs() takes the text literally. As a printf() format, any percent sign in it would be
        // read as a conversion.
        std::fputs(controlHelp, stdout);
        std::fputs(worldControlHelp, stdout);
        return OptionsResult::ExitOk;
    }
    // With both --help and --version given, the help wins because it is tested first.
    if (parser.isSet(version)) {
        std::printf("ev3-sim %s\n", qPrintable(QCoreApplication::applicationVersion()));
        return OptionsResult::ExitOk;
    }
    // The program takes options only. This catches a value given to a plain flag, as in "--strict
    // yes", where "yes" is left over as a positional argument; just the first such word is named.
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument '%1'")
                        .arg(parser.positionalArguments().constFirst()));

    if (parser.isSet(serial)) {
        const QString value = parser.value(serial);
        // \A and \z tie the pattern to the whole text, whereas $ would also match before a final
        // line break. Both letter cases pass, and the serial is stored as typed.
        if (!QRegularExpression(QStringLiteral("\\A[0-9A-Fa-f]{12}\\z")).match(value).hasMatch())
            return fail(QStringLiteral("--serial needs 12 hexadecimal digits"));
        options->serial = value;
    }
    if (parser.isSet(name)) {
        const QString value = parser.value(name);
        // Either character alone is enough to refuse the name. An empty name passes.
        if (value.contains(QLatin1Char('\r')) || value.contains(QLatin1Char('\n')))
            return fail(QStringLiteral("--name must not hold a line end"));
        options->name = value;
    }
    // Without the option the && stops before setAddress(), and the default address stays.
    // setAddress() reads numeric IPv4 or IPv6 addresses and looks up no host names, so "localhost"
    // is refused.
    if (parser.isSet(beaconTo) && !options->beaconTo.setAddress(parser.value(beaconTo)))
        return fail(QStringLiteral("--beacon-to needs an IP address"));
    if (parser.isSet(listen) && !options->listen.setAddress(parser.value(listen)))
        return fail(QStringLiteral("--listen needs an IP address"));
    // Here too the value is parsed only if the option was given, and on success it goes straight
    // into the struct through the pointer.
    if (parser.isSet(beaconPort) && !parsePort(parser.value(beaconPort), &options->beaconPort))
        return fail(QStringLiteral("--beacon-port needs a port number"));
    if (parser.isSet(beaconFromPort)
        && !parsePort(parser.value(beaconFromPort), &options->beaconFromPort))
        return fail(QStringLiteral("--beacon-from-port needs a port number"));
    if (parser.isSet(port) && !parsePort(parser.value(port), &options->tcpPort))
        return fail(QStringLiteral("--port needs a port number"));
    if (parser.isSet(beaconInterval)
        && !parseMs(parser.value(beaconInterval), &options->beaconIntervalMs))
        return fail(QStringLiteral("--beacon-interval needs a number of milliseconds"));
    if (parser.isSet(grace) && !parseMs(parser.value(grace), &options->answerGraceMs))
        return fail(QStringLiteral("--answer-grace needs a number of milliseconds"));
    if (parser.isSet(events)) {
        const QString value = parser.value(events);
        // The comparison is exact, so "All" is refused. The word itself is stored, not a code for
        // it.
        if (value != QLatin1String("none") && value != QLatin1String("summary")
            && value != QLatin1String("all"))
            return fail(QStringLiteral("--events needs none, summary or all"));
        options->events = value;
    }
    // The struct holds the time per opcode in microseconds, although it is typed in milliseconds:
    // 5:1:0.05 means ms 5, jitterMs 1 and perOpcodeUs 50. A frame of 20 opcodes then takes 5 + 1
    // ms, give or take 1, so 5 to 7 ms.
    if (parser.isSet(service)
        && !ControlParser::parseServiceTime(parser.value(service), &options->service))
        return fail(QStringLiteral("--service needs MS, MS:JITTER or MS:JITTER:PER_OPCODE: "
                                   "whole milliseconds, and milliseconds up to 1000 per "
                                   "opcode, e.g. 5:1:0.05"));
    if (parser.isSet(battery)) {
        const QStringList parts = parser.value(battery).split(QLatin1Char(':'));
        // The count is tested first because at(1) needs a second part. "8.0" splits into one part
        // and "8:90:1" into three, and both are refused before parseBattery() is called.
        if (parts.size() != 2
            || !ControlParser::parseBattery(parts.at(0), parts.at(1), &options->batteryVolts,
                                            &options->batteryPercent))
            return fail(QStringLiteral("--battery needs VOLTS:PERCENT, e.g. 7.4:60"));
    }
    if (parser.isSet(clients)) {
        bool ok = false;
        const int value = parser.value(clients).toInt(&ok);
        // At least 1, because Simulator::mayUnlock() asks whether fewer than this many clients are
        // unlocked. With 0 that could not be true, and no client would ever get in.
        if (!ok || value < 1)
            return fail(QStringLiteral("--clients needs a number of clients, 1 or more"));
        options->clients = value;
    }
    // readWorldOptions() words its own error, which is passed on to fail() unchanged.
    QString worldError;
    if (!readWorldOptions(parser, &options->world, &worldError))
        return fail(worldError);
    // These three are assigned whether or not the option was given, so they replace whatever the
    // caller had put there. The last one is inverted: the option is named for the exception, the
    // field for the rule, and without the option an answer is required.
    options->strict = parser.isSet(strict);
    options->clock = parser.isSet(clock);
    options->requireAnswer = !parser.isSet(noAnswer);
    return OptionsResult::Run;
}
