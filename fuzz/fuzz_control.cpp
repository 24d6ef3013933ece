// Feeds the simulator's control parser arbitrary lines, as its standard
// input may bring them, and checks what it makes of them: a line is a
// command, empty (blank or a comment) or an error with a reason, never
// anything else, and a command's values lie in their documented ranges.
//
// Input: text; each line (cut at LF) is one control line.

#include "controlparser.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkLine(const QString &line)
{
    ControlCommand command;
    QString error;
    switch (ControlParser::parse(line, &command, &error)) {
    case ControlParser::Empty:
        check(line.simplified().isEmpty() || line.simplified().startsWith(QLatin1Char('#')));
        return;
    case ControlParser::Error:
        check(!error.isEmpty());
        return;
    case ControlParser::Ok:
        break;
    }
    check(command.kind >= ControlCommand::Sensor && command.kind <= ControlCommand::Quit);
    switch (command.kind) {
    case ControlCommand::Sensor:
        check(command.port >= 0 && command.port <= 3);
        check(command.mode >= -1 && command.mode <= 127);
        check(command.type >= -1);
        break;
    case ControlCommand::CloseAfter:
    case ControlCommand::Coalesce:
    case ControlCommand::Delay:
        check(command.number >= 0);
        break;
    case ControlCommand::Split:
        check(command.number >= 0 && command.gapMs >= 0);
        break;
    case ControlCommand::Service:
        check(command.service.ms >= 0 && command.service.jitterMs >= 0);
        break;
    case ControlCommand::Battery:
        check(std::isfinite(command.volts) && command.volts >= 0);
        check(command.percent >= 0 && command.percent <= 100);
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), int(size));
    for (const QByteArray &line : text.split('\n'))
        checkLine(QString::fromUtf8(line));
    return 0;
}
