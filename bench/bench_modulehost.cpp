// The smallest host process there is: it loads the EV3 module plugin as a
// host does (QPluginLoader, the module interface), starts it and runs the
// event loop, and nothing else. The end-to-end and scale benches run it as
// the module's process, so that what they read from /proc is the module's
// cost inside a host, without the standalone program's window.
//
//   bench_modulehost [plugin]     (default: the plugin of this build)
//
// It runs until SIGTERM or SIGINT.

#include "modulebaselibvrk.h"

#include <QCoreApplication>
#include <QPluginLoader>

#include <csignal>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const QString path = arguments.size() > 1 ? arguments.at(1) : QStringLiteral(EV3_BENCH_PLUGIN);

    QPluginLoader loader(path);
    QObject *instance = loader.instance();
    if (!instance || !qobject_cast<ModuleBaseLibVRK *>(instance)) {
        std::fprintf(stderr, "bench_modulehost: no module in %s: %s\n", qPrintable(path),
                     qPrintable(loader.errorString()));
        return 1;
    }
    // As a host starts a module: it connects to its host (127.0.0.1:8080).
    if (!QMetaObject::invokeMethod(instance, "start")) {
        std::fprintf(stderr, "bench_modulehost: the module has no start()\n");
        return 1;
    }
    for (const int signal : {SIGTERM, SIGINT})
        std::signal(signal, [](int) { std::_Exit(0); });
    return app.exec();
}
