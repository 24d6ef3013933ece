#include "ev3legomodule.h"
#include "zuwindow.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

#include <dlfcn.h>

namespace {

// Whether the arguments give Qt an option ("-platform X"), which Qt also
// takes with two dashes.
bool argumentGiven(int argc, char *argv[], const char *option)
{
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        if (argument[0] == '-' && argument[1] == '-')
            ++argument;
        if (std::strcmp(argument, option) == 0)
            return true;
    }
    return false;
}

// Whether an X server answers at DISPLAY, asked the way Qt's xcb platform
// will ask it. Without libxcb the question cannot be asked here, and Qt is
// left to try.
bool displayOpens()
{
    void *xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xcb)
        return true;
    using Connect = void *(*)(const char *, int *);
    using HasError = int (*)(void *);
    using Disconnect = void (*)(void *);
    const auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    const auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    bool opens = true;
    if (connect && hasError && disconnect) {
        void *connection = connect(nullptr, nullptr);
        opens = connection && hasError(connection) == 0;
        // Also for a connection in error, which xcb hands out instead of null.
        disconnect(connection);
    }
    dlclose(xcb);
    return opens;
}

// Without a display Qt's default platform cannot start and aborts the
// process; so it does with a DISPLAY that names no server (one left over
// from a remote login, say). The module does its work without its window,
// so it runs offscreen instead and says so. A platform that the user chose
// is left alone.
void chooseOffscreenWithoutDisplay(int argc, char *argv[])
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || argumentGiven(argc, argv, "-platform"))
        return;
    const QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty()) {
        if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            return;
        std::fputs(
            "ev3-module: no display (DISPLAY and WAYLAND_DISPLAY are unset); running offscreen\n",
            stderr);
    } else {
        // A display given on the command line is Qt's to open.
        if (argumentGiven(argc, argv, "-display") || displayOpens())
            return;
        std::fprintf(stderr, "ev3-module: no display (cannot open DISPLAY=%s); running offscreen\n",
                     display.constData());
    }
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
