// Preloaded into ev3-module by the soak (LD_PRELOAD): SIGTERM asks the Qt
// event loop to quit, so that main() returns, destructors run and
// LeakSanitizer gets its exit-time check. The standalone program has no
// SIGTERM handler of its own, and a process that dies by the signal is never
// checked for leaks. A handler the program installs itself replaces this one.

#include <QCoreApplication>
#include <QMetaObject>

#include <csignal>
#include <thread>
#include <unistd.h>

namespace {

int quitPipe[2] = {-1, -1};

void onTerm(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(quitPipe[1], &byte, 1);
}

// Waits for the handler's byte, off the signal context, and posts the quit
// to the application's thread (queued calls are thread-safe).
void waitForTerm()
{
    char byte;
    while (::read(quitPipe[0], &byte, 1) == 1) {
        if (QCoreApplication *app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
        } else {
            ::_exit(128 + SIGTERM); // no event loop yet: nothing to leave cleanly
        }
    }
}

[[gnu::constructor]] void installQuitOnTerm()
{
    if (::pipe(quitPipe) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = onTerm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, nullptr) != 0)
        return;
    std::thread(waitForTerm).detach();
}

} // namespace
