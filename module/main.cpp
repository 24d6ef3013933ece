#include "ev3legomodule.h"
#include "zuwindow.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

namespace {

// Whether the arguments name a platform for Qt ("-platform X", which Qt also
// takes with two dashes).
bool platformArgumentGiven(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return true;
    }
    return false;
}

// Without a display Qt's default platform cannot start and aborts the
// process. The module does its work without its window, so it runs offscreen
// instead and says so. A platform that the user chose is left alone.
void chooseOffscreenWithoutDisplay(int argc, char *argv[])
{
    if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || platformArgumentGiven(argc, argv))
        return;
    std::fputs(
        "ev3-module: no display (DISPLAY and WAYLAND_DISPLAY are unset); running offscreen\n",
        stderr);
    qputenv("QT_QPA_PLATFORM", "offscreen");
}

} // namespace

int main(int argc, char *argv[])
{
    // The arguments are Qt's: the module takes no options of its own.
    chooseOffscreenWithoutDisplay(argc, argv);
    QApplication app(argc, argv);
    // Kept for the program's life and never deleted, as a host keeps its
    // modules; held here so that it stays reachable to the end.
    static Ev3LegoModule *module
        = new Ev3LegoModule(QStringLiteral("127.0.0.1"), QStringLiteral("8080"));
    zuWindow window(module);
    window.show();
    return app.exec();
}
