/*
 * Turns the discovery's bricks into sorted entries and writes entries as tab-separated lines.
 * Entries keep names and serials as received; control characters are replaced only when fields()
 * writes them, which text() uses for each line.
 */
#include "bricklist.h"

#include <QStringList>

#include <algorithm>

namespace {
QString field(QString text)
{
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    return text;
}
} // namespace

QList<BrickList::Entry> BrickList::recent(const QList<Ev3Discovery::Brick> &heard, qint64 now)
{
    QList<Entry> entries;
    for (const Ev3Discovery::Brick &brick : heard) {
        const qint64 since = now - brick.heardAt;
        // At now = 50000 a brick heard at 20001 is listed with age 29, one heard at 20000 is not;
        // a time later than now is left out too.
        if (since < 0 || since >= Window)
            continue;
        entries.append({brick.name, brick.serial, brick.address.toString(), int(since / 1000)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        if (a.name != b.name)
            return a.name < b.name;
        return a.serial < b.serial;
    });
    return entries;
}

QString BrickList::text(const QList<Entry> &entries)
{
    QStringList lines;
    for (const Entry &entry : entries) {
        lines << fields(entry.name, entry.serial, entry.address) + QLatin1Char('\t')
                + QString::number(entry.age);
    }
    return lines.join(QLatin1Char('\n'));
}

QString BrickList::fields(const QString &name, const QString &serial, const QString &address)
{
    return QStringList{field(name), field(serial), address}.join(QLatin1Char('\t'));
}
