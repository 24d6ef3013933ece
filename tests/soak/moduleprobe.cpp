// Preloaded into ev3-module by the soak (LD_PRELOAD), after the sanitizer
// runtime. Two things the soak needs from inside the module:
//
// - SIGTERM asks the Qt event loop to quit, so that main() returns,
//   destructors run and LeakSanitizer gets its check at exit. The standalone
//   program has no SIGTERM handler of its own, and a process that dies of the
//   signal is never checked for leaks. A handler the program installs itself
//   replaces this one.
// - With EV3_SOAK_HEAP_FILE set, once a second the bytes the program holds
//   allocated, as the sanitizer's allocator counts them, go to that file as
//   "<seconds>\t<bytes>". Under ASan the resident size also carries the
//   quarantine of freed blocks and the runtime's own tables; this is the
//   program's own heap. Without a sanitizer runtime there is nothing to
//   write.

#include <QCoreApplication>
#include <QMetaObject>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

int quitPipe[2] = {-1, -1};

void onTerm(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(quitPipe[1], &byte, 1);
}

void quit()
{
    if (QCoreApplication *app = QCoreApplication::instance()) {
        // Queued calls are safe from any thread.
        QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
    } else {
        ::_exit(128 + SIGTERM); // no event loop yet: nothing to leave cleanly
    }
}

// Off the signal context: waits for the handler's byte, and samples the heap
// between bytes.
void run(FILE *heap, size_t (*allocatedBytes)())
{
    const int periodMs = 1000;
    int seconds = 0;
    for (;;) {
        pollfd fd = {quitPipe[0], POLLIN, 0};
        const int ready = ::poll(&fd, 1, heap ? periodMs : -1);
        if (ready < 0 && errno != EINTR)
            return;
        if (ready > 0) {
            char byte;
            if (::read(quitPipe[0], &byte, 1) == 1)
                quit();
            continue;
        }
        if (ready == 0 && heap) {
            std::fprintf(heap, "%d\t%zu\n", ++seconds, allocatedBytes());
            std::fflush(heap);
        }
    }
}

[[gnu::constructor]] void installModuleProbe()
{
    if (::pipe(quitPipe) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = onTerm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, nullptr) != 0)
        return;

    FILE *heap = nullptr;
    auto allocatedBytes = reinterpret_cast<size_t (*)()>(
        ::dlsym(RTLD_DEFAULT, "__sanitizer_get_current_allocated_bytes"));
    const char *heapFile = std::getenv("EV3_SOAK_HEAP_FILE");
    if (allocatedBytes && heapFile && *heapFile)
        heap = std::fopen(heapFile, "w");
    std::thread(run, heap, allocatedBytes).detach();
}

} // namespace
