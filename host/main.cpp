/*
 * Starts the host, wires its parts together and runs the event loop until the command session
 * finishes. Options and script are read before the server listens, so a mistake in either ends the
 * program without a port being opened. Commands then come from the script or from standard input,
 * go through the session, and the code it finishes with becomes the program's exit code.
 */
#include "commandrunner.h"
#include "hostoptions.h"
#include "moduleroster.h"
#include "moduleserver.h"
#include "output.h"
#include "signalwatcher.h"
#include "stdinreader.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <csignal>
#include <cstdio>

int main(int argc, char *argv[])
{
    StdinReader::ensureOpen();
    // A module that vanishes must not take the host with it.
    std::signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ev3-host"));
    QCoreApplication::setApplicationVersion(QStringLiteral(EV3_HOST_VERSION));

    HostOptions options;
    switch (parseOptions(QCoreApplication::arguments(), &options)) {
    case OptionsResult::ExitOk:
        return ExitOk;
    case OptionsResult::ExitError:
        return ExitUsage;
    case OptionsResult::Run:
        break;
    }

    QStringList scriptLines;
    if (!options.script.isEmpty()) {
        QFile file(options.script);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            std::fprintf(stderr, "ev3-host: cannot read the script %s: %s\n",
                         qPrintable(options.script), qPrintable(file.errorString()));
            return ExitUsage;
        }
        // Splitting keeps empty lines, so a script that ends in a newline adds one empty line:
        // "a\nb\n" gives "a", "b" and "".
        scriptLines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    }

    Output output(options.json);
    output.setMonotonicStamps(options.clock);
    SignalWatcher watcher;
    // Not fatal: the host goes on without the signal watch after this message.
    if (!watcher.install())
        std::fprintf(stderr, "ev3-host: cannot watch SIGINT and SIGTERM\n");

    ModuleServer server;
    QString error;
    if (!server.listen(options.listen, options.port, &error)) {
        std::fprintf(stderr, "ev3-host: cannot listen on %s port %u: %s\n",
                     qPrintable(options.listen.toString()), unsigned(options.port),
                     qPrintable(error));
        return ExitCannotListen;
    }
    // Address and port are asked from the server rather than taken from the options, so the line
    // reports what the server says it listens on.
    output.print(QStringLiteral("listening"),
                 {{QStringLiteral("address"), server.address().toString()},
                  {QStringLiteral("port"), server.port()},
                  {QStringLiteral("version"), QCoreApplication::applicationVersion()}},
                 QStringLiteral("ev3-host %1 listening on %2 port %3; 'help' lists the commands")
                     .arg(QCoreApplication::applicationVersion(), server.address().toString())
                     .arg(server.port()));

    // The server, the output and the roster are passed on as pointers. Locals are destroyed in
    // reverse order, so the session goes first and the output outlives both users; keep the
    // declarations in this order.
    ModuleRoster roster(&server, &output);
    roster.setTrace(options.trace);
    CommandRunner session(&roster, &output,
                          options.script.isEmpty() ? CommandRunner::Mode::Interactive
                                                   : CommandRunner::Mode::Script);
    // The settings go in before the first line is added, so that they hold from the first command
    // on.
    session.setDefaultTimeout(options.timeoutMs);
    session.setKeepGoing(options.keepGoing);
    session.setKeepComponents(options.keepComponents);
    session.setTrace(options.trace);
    // QCoreApplication::exit() has no effect before exec(), so finished has to arrive while the
    // event loop runs.
    QObject::connect(&session, &CommandRunner::finished, &app, [&output](int code) {
        output.print(QStringLiteral("exit"), {{QStringLiteral("code"), code}}, QString());
        QCoreApplication::exit(code);
    });
    QObject::connect(&watcher, &SignalWatcher::received, &session, &CommandRunner::interrupt);

    StdinReader *input = nullptr;
    if (options.script.isEmpty()) {
        input = new StdinReader(&app);
        QObject::connect(input, &StdinReader::lineRead, &session, &CommandRunner::addLine);
        QObject::connect(input, &StdinReader::ended, &session, &CommandRunner::endInput);
    } else {
        // The whole script is queued at once, and endInput() must follow the last line because it
        // says that no more will come.
        for (const QString &line : qAsConst(scriptLines))
            session.addLine(line);
        session.endInput();
    }

    return app.exec();
}
