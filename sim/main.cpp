/*
 * Sets up the simulator's process and then runs Qt's event loop. The options decide how much the
 * event log writes and whether a window opens; one Simulator, given the log's address, is started
 * before the window and standard input are connected to it. From then on a signal or a closed
 * window leads to shutdown(), an input line to handleControlLine(), and quitRequested ends the
 * loop. Bad options give exit status 2, a failed start gives 1.
 */
#include "eventlog.h"
#include "signalwatcher.h"
#include "simoptions.h"
#include "simulator.h"
#include "stdinreader.h"
#include "world.h"
#include "worldview.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <memory>

int main(int argc, char *argv[])
{
    StdinReader::ensureOpen();
    // A client that vanishes must not kill the brick with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    const std::unique_ptr<QCoreApplication> application(createApplication(argc, argv));
    if (!application)
        return 2;
    QCoreApplication &app = *application;
    QCoreApplication::setApplicationName(QStringLiteral("ev3-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(EV3_SIM_VERSION));

    SimOptions options;
    switch (parseOptions(QCoreApplication::arguments(), &options)) {
    case OptionsResult::ExitOk:
        return 0;
    case OptionsResult::ExitError:
        return 2;
    case OptionsResult::Run:
        break;
    }

    // Any text other than "none" and "summary" selects the full log.
    const EventLog::Level level = options.events == QLatin1String("none") ? EventLog::Level::None
        : options.events == QLatin1String("summary")                      ? EventLog::Level::Summary
                                                                          : EventLog::Level::All;
    EventLog log(level);
    log.setMonotonicStamps(options.clock);
    SignalWatcher watcher;
    if (!watcher.install())
        std::fprintf(stderr, "ev3-sim: cannot watch SIGTERM and SIGINT\n");

    Simulator simulator(options, &log);
    // Queued because quit() has no effect before exec() runs: a request made during start() waits
    // until the loop can act on it.
    QObject::connect(&simulator, &Simulator::quitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    QObject::connect(&watcher, &SignalWatcher::received, &simulator,
                     [&simulator](const QString &name) { simulator.shutdown(name); });

    QString error;
    if (!simulator.start(&error)) {
        log.write(QStringLiteral("fault"), {{QStringLiteral("reason"), error}});
        std::fprintf(stderr, "ev3-sim: %s\n", qPrintable(error));
        return 1;
    }

    // Declared after the simulator, so the view is destroyed before the simulator whose world it
    // was given.
    std::unique_ptr<WorldView> view;
    if (options.world.view) {
        view.reset(new WorldView(simulator.world()));
        QObject::connect(view.get(), &WorldView::closed, &simulator,
                         [&simulator] { simulator.shutdown(QStringLiteral("window closed")); });
        view->show();
    }

    StdinReader input;
    QObject::connect(&input, &StdinReader::lineRead, &simulator, [&simulator](const QString &line) {
        simulator.handleControlLine(line.trimmed());
    });
    QObject::connect(&input, &StdinReader::ended, &simulator,
                     [&log] { log.write(QStringLiteral("stdin-closed")); });

    return app.exec();
}
