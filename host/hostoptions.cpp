/*
 * Turns the command line into settings for the host, or settles the run at once by printing help,
 * the version or an error. One pass declares the options, parses them, answers help and version,
 * then checks and stores the values. The result tells the caller whether to go on; the settings
 * count only when it is Run, since an error found late leaves earlier values already stored.
 */
#include "hostoptions.h"

#include "command.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {

// Printed verbatim with fputs after the command list; the line break right after the opening
// parenthesis is part of the text and gives the blank line before the heading.
const char exitHelp[] = R"(
Exit codes:
  0  done: the script ran to its end with every command succeeding, or the
     interactive input ended (or quit, SIGINT, SIGTERM)
  1  a script command failed (or the script was interrupted before its end)
  2  bad usage: an unknown option, a bad value, a script that cannot be read
  3  cannot listen on the address and port

Without --script, commands are read from standard input, one per line; the
end of the input ends ev3-host once the commands before it have run.

Before it exits, however it ends (the end of the script or of the input,
quit, SIGINT, SIGTERM), ev3-host destroys the components it created on every
module still connected, so that no motor it started runs on; it waits at most
2 s for the modules' answers (a second SIGINT or SIGTERM stops the wait).
--keep-components leaves them to the modules.
)";

// Returns the error result itself, so that a check can report and leave in one return statement.
OptionsResult fail(const QString &message)
{
    // The message can quote what the user typed, so it is passed as an argument and not as the
    // format: a percent sign in it is printed as it is.
    std::fprintf(stderr, "ev3-host: %s\nTry 'ev3-host --help'.\n", qPrintable(message));
    return OptionsResult::ExitError;
}

} // namespace

// The arguments must start with the program name, which the parser skips. On entry, options must
// hold the defaults for the address, port and timeout, because these are replaced only when given.
OptionsResult parseOptions(const QStringList &arguments, HostOptions *options)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A host for modules that speak the host protocol (docs/host-protocol.md): it\n"
        "listens for a module, shows its catalogue and live components, and creates,\n"
        "writes, reads and destroys components on commands from standard input or a\n"
        "script, printing the module's events as they come."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Show the version and exit."));
    // The value name makes the option take a value; options without one are plain switches. The
    // default is only mentioned in the description, not given to the parser, so the text must be
    // kept in step with the real default by hand. The same holds for the port and the timeout.
    const QCommandLineOption listen(QStringLiteral("listen"),
                                    QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                    QStringLiteral("ADDR"));
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("TCP port to listen on (default 8080; 0: any free port, printed at "
                       "start)."),
        QStringLiteral("N"));
    const QCommandLineOption script(
        QStringLiteral("script"),
        QStringLiteral("Run the commands of FILE instead of reading standard input, then "
                       "exit; the first failed command ends the script."),
        QStringLiteral("FILE"));
    const QCommandLineOption keepGoing(
        QStringLiteral("keep-going"),
        QStringLiteral("With --script: run every command even after one failed (the exit "
                       "code still says so)."));
    const QCommandLineOption keepComponents(
        QStringLiteral("keep-components"),
        QStringLiteral("Leave the components this host created in the modules when it ends "
                       "(by default it destroys them before it exits)."));
    const QCommandLineOption json(
        QStringLiteral("json"),
        QStringLiteral("Print one JSON object per line: every packet received and every "
                       "command result."));
    const QCommandLineOption trace(QStringLiteral("trace"),
                                   QStringLiteral("Print every packet sent and received as hex."));
    const QCommandLineOption clock(
        QStringLiteral("clock"),
        QStringLiteral("With --json: add \"mono_us\", the time on CLOCK_MONOTONIC in "
                       "microseconds, to every object, to compare times with other "
                       "programs on this machine."));
    const QCommandLineOption timeout(
        QStringLiteral("timeout"),
        QStringLiteral("Default timeout in milliseconds for answers and waits (default "
                       "5000)."),
        QStringLiteral("MS"));
    parser.addOptions({help, version, listen, port, script, keepGoing, keepComponents, json, trace,
                       clock, timeout});

    // parse() only reports errors, where process() would print them and exit the program by
    // itself; this keeps the exit with the caller.
    if (!parser.parse(arguments))
        return fail(parser.errorText());
    // Comes before the checks of values and combinations, so --help still works next to a bad
    // port, for example. An unknown option has already failed above. With both --help and
    // --version, help wins.
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        std::fputs("\n", stdout);
        std::fputs(qPrintable(commandHelp()), stdout);
        std::fputs(exitHelp, stdout);
        return OptionsResult::ExitOk;
    }
    if (parser.isSet(version)) {
        // The version is the one set on QCoreApplication, so it has to be set before this call.
        std::printf("ev3-host %s\n", qPrintable(QCoreApplication::applicationVersion()));
        return OptionsResult::ExitOk;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument '%1'")
                        .arg(parser.positionalArguments().constFirst()));

    // The test also does the storing: setAddress parses the text into options. It takes numeric
    // addresses only and looks up no host names.
    if (parser.isSet(listen) && !options->listen.setAddress(parser.value(listen)))
        return fail(QStringLiteral("--listen needs an IP address"));
    if (parser.isSet(port)) {
        bool ok = false;
        // The ok flag is needed because toUInt returns 0 on failure, and 0 is a valid port here.
        // Negative numbers fail the conversion too.
        const uint value = parser.value(port).toUInt(&ok);
        // The range is checked before the narrowing to 16 bits, which would otherwise wrap: 70000
        // would become 4464.
        if (!ok || value > 65535)
            return fail(QStringLiteral("--port needs a port number (0 to 65535)"));
        options->port = quint16(value);
    }
    if (parser.isSet(timeout)) {
        // Parsed into a local first, so a bad value leaves the timeout in options as it was.
        int ms = 0;
        if (!parseDuration(parser.value(timeout), &ms))
            return fail(QStringLiteral("--timeout needs a number of milliseconds"));
        options->timeoutMs = ms;
    }
    if (parser.isSet(clock) && !parser.isSet(json))
        return fail(QStringLiteral("--clock needs --json"));
    if (parser.isSet(keepGoing) && !parser.isSet(script))
        return fail(QStringLiteral("--keep-going needs --script"));
    // From here on the fields are overwritten whether or not the option was given: an absent
    // switch stores false, and an absent --script stores an empty string.
    options->script = parser.value(script);
    options->keepGoing = parser.isSet(keepGoing);
    options->keepComponents = parser.isSet(keepComponents);
    options->json = parser.isSet(json);
    options->trace = parser.isSet(trace);
    options->clock = parser.isSet(clock);
    return OptionsResult::Run;
}
