#pragma once

// What every bench program's main() sets up the same way: its command line
// (for a bench of the whole loop also the programs it runs and the CPUs they
// and the bench run on), the bench's own CPU, and what becomes of the
// module's log.

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <sched.h>

#include <cstdio>
#include <vector>

namespace bench {

// Pins the calling thread to a CPU; -1 leaves it where the kernel puts it.
inline bool pinThread(int cpu)
{
    if (cpu < 0)
        return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// "2,3,4" -> {2, 3, 4}; missing entries are -1 (no pinning).
inline std::vector<int> cpuList(const QString &text, int count)
{
    std::vector<int> cpus(size_t(count), -1);
    const QStringList parts = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (int i = 0; i < count && i < parts.size(); ++i)
        cpus[size_t(i)] = parts.at(i).toInt();
    return cpus;
}

enum class Log {
    Warnings, // the module's warnings and worse on stderr, its debug lines dropped
    Nothing, // a micro-benchmark's table alone
};

// The module's debug lines would flood the figures, and cost time of their own.
inline void keepLog(Log log)
{
    if (log == Log::Nothing) {
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        return;
    }
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
}

// The programs a bench of the whole loop runs, and where.
struct LoopPrograms
{
    QString sim, host, module, plugin;
    std::vector<int> cpus; // sim, module, host, bench
};

// A bench's command line: --help, its own options and, with
// addLoopOptions(), --sim, --host, --module, --plugin and --pin, with the
// build tree's programs as defaults.
class CommandLine
{
public:
    enum class ModuleProgram {
        PluginHost, // bench_modulehost: the plugin in a bare host
        Standalone, // ev3-module: the standalone program with its window, offscreen
    };

    explicit CommandLine(const QString &description)
    {
        m_parser.setApplicationDescription(description);
        m_parser.addHelpOption();
    }

    void addLoopOptions(ModuleProgram module)
    {
        const QString tree = QCoreApplication::applicationDirPath() + QStringLiteral("/..");
        const QString pluginHost = QStringLiteral("bench_modulehost (the plugin in a bare host)");
        const QString standalone
            = QStringLiteral("ev3-module (the standalone program with its window, offscreen)");
        const bool plugin = module == ModuleProgram::PluginHost;
        m_loop = true;
        m_parser.addOptions({
            {QStringLiteral("sim"), QStringLiteral("ev3-sim to run."), QStringLiteral("PATH"),
             tree + QStringLiteral("/sim/ev3-sim")},
            {QStringLiteral("host"), QStringLiteral("ev3-host to run."), QStringLiteral("PATH"),
             tree + QStringLiteral("/host/ev3-host")},
            {QStringLiteral("module"),
             QStringLiteral("The module's program: %1 (default) or %2.")
                 .arg(plugin ? pluginHost : standalone, plugin ? standalone : pluginHost),
             QStringLiteral("PATH"),
             tree
                 + (plugin ? QStringLiteral("/bench/bench_modulehost")
                           : QStringLiteral("/module/ev3-module"))},
            {QStringLiteral("plugin"), QStringLiteral("Plugin for bench_modulehost."),
             QStringLiteral("PATH")},
            {QStringLiteral("pin"),
             QStringLiteral("CPUs for ev3-sim, the module, ev3-host and this bench."),
             QStringLiteral("SIM,MODULE,HOST,BENCH")},
        });
    }

    void addOptions(const QList<QCommandLineOption> &options) { m_parser.addOptions(options); }

    // Parses the command line (--help ends the program here); a bench of
    // the whole loop then runs on its own CPU.
    void process(const QCoreApplication &app)
    {
        m_parser.process(app);
        if (!m_loop)
            return;
        m_programs.sim = m_parser.value(QStringLiteral("sim"));
        m_programs.host = m_parser.value(QStringLiteral("host"));
        m_programs.module = m_parser.value(QStringLiteral("module"));
        m_programs.plugin = m_parser.value(QStringLiteral("plugin"));
        m_programs.cpus = cpuList(m_parser.value(QStringLiteral("pin")), 4);
        if (!pinThread(m_programs.cpus[3]))
            std::fprintf(stderr, "%s: cannot pin to CPU %d\n",
                         qPrintable(QCoreApplication::applicationName()), m_programs.cpus[3]);
    }

    QString value(const QCommandLineOption &option) const { return m_parser.value(option); }
    int number(const QCommandLineOption &option) const { return m_parser.value(option).toInt(); }
    bool isSet(const QCommandLineOption &option) const { return m_parser.isSet(option); }
    const LoopPrograms &programs() const { return m_programs; }

private:
    QCommandLineParser m_parser;
    bool m_loop = false;
    LoopPrograms m_programs;
};

} // namespace bench
