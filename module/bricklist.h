#pragma once

#include "ev3discovery.h"

#include <QList>
#include <QString>

// The bricks a module lists for its host and its window: those heard lately,
// each with the whole seconds since its last beacon.
namespace BrickList {

// A brick heard longer ago than this is no longer listed.
constexpr int Window = 30000; // ms

struct Entry
{
    QString name;
    QString serial;
    QString address;
    int age = 0; // s since the last beacon
};

// The bricks heard less than Window ago at now (on the discovery's clock),
// ordered by name, then serial, so that a table does not reshuffle as beacons
// come in.
QList<Entry> recent(const QList<Ev3Discovery::Brick> &heard, qint64 now);

// One line per brick, "name TAB serial TAB address TAB age", joined with
// "\n". A name or serial comes from the network: any control character in it
// (a TAB or line end would split the fields) reads as a space.
QString text(const QList<Entry> &entries);

// One brick as "name TAB serial TAB address", its fields as text() writes them.
QString fields(const QString &name, const QString &serial, const QString &address);

} // namespace BrickList
