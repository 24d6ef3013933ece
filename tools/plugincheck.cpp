// ev3-plugin-check: loads the EV3 module plugin the way a host does and checks
// each thing a host relies on, in the order a host meets them.

#include "modulebaselibvrk.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QPluginLoader>

#include <cstdio>

namespace {

// Compared with the "IID" entry of the plugin's metadata by exact, case-sensitive match, and
// repeated by hand in exitHelp, so a change here needs one there too.
const char PluginIid[] = "zulen.Qt.zuPlugin";
const char ModuleClass[] = "Ev3LegoModule";

// The exit codes, also listed by --help.
enum ExitCode {
    Passed = 0,
    // Returned from three points in main: the path is not a file, the metadata is empty, or load()
    // fails.
    NotLoadable = 1,
    Usage = 2,
    WrongMetadata = 3,
    WrongInstance = 4,
    NotUnloaded = 5,
};

// Printed after the parser's own help text; the raw string starts with a newline, which sets the
// list off from it. The numbers are written out by hand and have to follow ExitCode.
const char exitHelp[] = R"(
Exit codes:
  0  every check passed
  1  the plugin cannot be loaded: no such file, not a Qt plugin, or a library
     it needs is missing
  2  wrong usage
  3  wrong metadata: the IID is not "zulen.Qt.zuPlugin" or the class name not
     "Ev3LegoModule"
  4  no instance, or the instance is not the EV3 module or does not answer the
     module interface "zu.ModuleBaseLibVRK/1.0"
  5  the plugin could not be unloaded
)";

// Hands the code back so that a check in main can report and leave in one statement. Messages go
// to stderr, which keeps stdout to the passed steps.
int fail(int code, const QString &message)
{
    std::fprintf(stderr, "ev3-plugin-check: %s\n", qPrintable(message));
    return code;
}

void step(const char *what, const QString &detail)
{
    std::printf("%-10s %s\n", what, qPrintable(detail));
    // Piped output is normally held in a buffer. Flushing after each step keeps the lines already
    // earned visible even if the plugin's code then crashes the process.
    std::fflush(stdout);
}

QString defaultPlugin()
{
    // Needs the QCoreApplication object to exist, as applicationDirPath() depends on it.
    // EV3_DEFAULT_PLUGIN is appended to the program's directory, not the current one.
    return QCoreApplication::applicationDirPath() + QLatin1Char('/')
        + QStringLiteral(EV3_DEFAULT_PLUGIN);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ev3-plugin-check"));
    QCoreApplication::setApplicationVersion(QStringLiteral(EV3_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Loads the EV3 module plugin as a host does (QPluginLoader), checks its\n"
                       "metadata (IID %1, class name %2), takes its instance,\n"
                       "casts it to the module interface %3 and unloads it.")
            .arg(QLatin1String(PluginIid), QLatin1String(ModuleClass),
                 QLatin1String(ModuleBaseLibVRK_iid)));
    // Declared by hand rather than with addHelpOption(), so that main can print exitHelp after the
    // option list.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Show the version and exit."));
    parser.addOption(help);
    parser.addOption(version);
    parser.addPositionalArgument(
        QStringLiteral("plugin"),
        QStringLiteral("The plugin file (default: the installed one, %1).").arg(defaultPlugin()),
        QStringLiteral("[plugin]"));

    // parse() only reports an error, whereas process() would end the program itself with status 1,
    // which here means NotLoadable. An unknown option therefore gives 2, even next to --help.
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(Usage, parser.errorText() + QStringLiteral("\nTry 'ev3-plugin-check --help'."));
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        std::fputs(exitHelp, stdout);
        return Passed;
    }
    if (parser.isSet(version)) {
        std::printf("ev3-plugin-check %s\n", EV3_VERSION);
        return Passed;
    }
    const QStringList arguments = parser.positionalArguments();
    if (arguments.size() > 1)
        return fail(Usage, QStringLiteral("one plugin at a time\nTry 'ev3-plugin-check --help'."));
    // A relative argument is resolved against the current directory: "a.so" given in /tmp becomes
    // /tmp/a.so. The file tested below is then the same one the loader opens.
    const QString path
        = QFileInfo(arguments.isEmpty() ? defaultPlugin() : arguments.first()).absoluteFilePath();

    // Also turns away a directory.
    if (!QFileInfo(path).isFile())
        return fail(NotLoadable, QStringLiteral("no such file: %1").arg(path));
    QPluginLoader loader(path);
    step("plugin", path);

    // A host reads the metadata before it loads anything.
    const QJsonObject meta = loader.metaData();
    if (meta.isEmpty())
        return fail(NotLoadable, QStringLiteral("not a Qt plugin: %1").arg(loader.errorString()));
    // A missing or non-string entry becomes an empty string, so it fails the comparison and ends
    // as WrongMetadata.
    const QString iid = meta.value(QLatin1String("IID")).toString();
    if (iid != QLatin1String(PluginIid))
        return fail(WrongMetadata,
                    QStringLiteral("IID is \"%1\", not \"%2\"").arg(iid, QLatin1String(PluginIid)));
    step("IID", iid);
    const QString className = meta.value(QLatin1String("className")).toString();
    if (className != QLatin1String(ModuleClass))
        return fail(WrongMetadata,
                    QStringLiteral("class name is \"%1\", not \"%2\"")
                        .arg(className, QLatin1String(ModuleClass)));
    step("className", className);

    // instance() would load the library on its own; loading first keeps a load failure (1) apart
    // from a missing instance (4).
    if (!loader.load())
        return fail(NotLoadable, QStringLiteral("cannot load: %1").arg(loader.errorString()));
    QObject *instance = loader.instance();
    if (!instance)
        return fail(WrongInstance, QStringLiteral("no instance: %1").arg(loader.errorString()));
    // Asks the live object, where the earlier check read only the embedded metadata. The match is
    // exact, so a subclass with its own meta-object is refused.
    const QString instanceClass = QLatin1String(instance->metaObject()->className());
    if (instanceClass != QLatin1String(ModuleClass))
        return fail(WrongInstance,
                    QStringLiteral("the instance is a %1, not the module").arg(instanceClass));
    // A matching class name does not prove that the object exposes the interface; the cast returns
    // null if it does not.
    if (!qobject_cast<ModuleBaseLibVRK *>(instance))
        return fail(WrongInstance,
                    QStringLiteral("the instance does not answer the interface %1")
                        .arg(QLatin1String(ModuleBaseLibVRK_iid)));
    step(
        "instance",
        QStringLiteral("%1, interface %2").arg(instanceClass, QLatin1String(ModuleBaseLibVRK_iid)));

    // Unloading deletes the instance, so the pointer must not be used from here on.
    if (!loader.unload())
        return fail(NotUnloaded, QStringLiteral("cannot unload: %1").arg(loader.errorString()));
    step("unloaded", QStringLiteral("ok"));
    return Passed;
}
