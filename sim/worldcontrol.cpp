/*
 * Turns one control line into a WorldCommand without touching the world. A line with another verb
 * comes back as NotWorld, so the caller can try it elsewhere; a known verb with bad arguments is
 * an Error with a message.
 */
#include "worldcontrol.h"

#include <QStringList>

#include <cmath>

namespace {

bool coordinate(const QString &text, double *value)
{
    bool ok = false;
    const double number = text.toDouble(&ok);
    if (!ok || !std::isfinite(number) || std::abs(number) > 100000)
        return false;
    *value = number;
    return true;
}

} // namespace

WorldControl::Result WorldControl::parse(const QString &line, WorldCommand *command, QString *error)
{
    const QStringList words = line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return NotWorld;
    const QString verb = words.constFirst().toLower();
    const int arguments = words.size() - 1;

    if (verb == QLatin1String("pose") || verb == QLatin1String("clear-trail")) {
        if (arguments != 0) {
            *error = QStringLiteral("%1 takes no arguments").arg(verb);
            return Error;
        }
        command->kind
            = verb == QLatin1String("pose") ? WorldCommand::Pose : WorldCommand::ClearTrail;
        return Ok;
    }
    if (verb == QLatin1String("place")) {
        double x = 0, y = 0;
        // The count is tested first, since at() must not be reached for a word that is not there.
        if ((arguments != 2 && arguments != 3) || !coordinate(words.at(1), &x)
            || !coordinate(words.at(2), &y)
            || (arguments == 3 && !coordinate(words.at(3), &command->heading))) {
            *error = QStringLiteral("usage: place <x> <y> [heading]");
            return Error;
        }
        command->kind = WorldCommand::Place;
        command->position = QPointF(x, y);
        command->headingGiven = arguments == 3;
        return Ok;
    }
    if (verb == QLatin1String("world-sensor")) {
        bool ok = false;
        // A missing word reads as empty text and fails the conversion.
        const int port = words.value(1).toInt(&ok);
        if (arguments != 1 || !ok || port < 1 || port > 4) {
            *error = QStringLiteral("usage: world-sensor <port 1-4>");
            return Error;
        }
        command->kind = WorldCommand::WorldSensor;
        command->port = port - 1;
        return Ok;
    }
    if (verb == QLatin1String("snapshot")) {
        // The rest of the line is the file's name, blanks and all.
        command->kind = WorldCommand::Snapshot;
        // Cut from the line itself, because simplified() has merged the blanks in words: 'snapshot
        // my  room.png' keeps both of its blanks.
        command->file = line.trimmed().mid(words.constFirst().size()).trimmed();
        return Ok;
    }
    return NotWorld;
}
