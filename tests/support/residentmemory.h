#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>

#include <unistd.h>

// Resident memory of the test's own process, for tests that bound what a
// piece of the module keeps.
namespace ResidentMemory {

// AddressSanitizer keeps freed memory in quarantine and pads every block:
// there resident memory grows with every allocation, live or not, and says
// nothing about what the code under test keeps.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool tells = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool tells = false;
#else
constexpr bool tells = true;
#endif
#else
constexpr bool tells = true;
#endif

// VmRSS of this process in bytes, -1 when it cannot be read.
inline qint64 bytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE) : -1;
}

} // namespace ResidentMemory
