#include "suggest.h"

#include <QVector>

#include <algorithm>

namespace Suggest {

int editDistance(const QString &a, const QString &b)
{
    // One row of the table at a time.
    QVector<int> row(b.size() + 1);
    for (int j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (int i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = i;
        for (int j = 1; j <= b.size(); ++j) {
            const int above = row[j];
            const int substitute = diagonal + (a.at(i - 1) == b.at(j - 1) ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, substitute});
            diagonal = above;
        }
    }
    return row[b.size()];
}

QStringList closest(const QString &word, const QStringList &candidates, int limit)
{
    const QString folded = word.toCaseFolded();
    if (folded.isEmpty())
        return {};
    // Lower ranks are better: 0 the same name in another case, 1 a name that
    // holds the word (three letters or more, so "a" does not match all),
    // 2 + n a name n edits away, for up to a third of the word's length.
    const int maxEdits = std::max(2, int(folded.size()) / 3);
    struct Ranked
    {
        int rank;
        QString name;
    };
    QVector<Ranked> ranked;
    for (int i = 0; i < candidates.size(); ++i) {
        const QString &name = candidates.at(i);
        const QString other = name.toCaseFolded();
        int rank = -1;
        if (other == folded) {
            rank = 0;
        } else if (folded.size() >= 3 && other.contains(folded)) {
            rank = 1;
        } else {
            const int edits = editDistance(folded, other);
            if (edits <= maxEdits)
                rank = 2 + edits;
        }
        if (rank >= 0)
            ranked.append({rank, name});
    }
    if (ranked.isEmpty())
        return {};
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Ranked &x, const Ranked &y) { return x.rank < y.rank; });
    // Only the best rank: a case slip hides the names that merely look alike.
    QStringList names;
    for (const Ranked &r : qAsConst(ranked)) {
        if (r.rank != ranked.constFirst().rank || names.size() >= limit)
            break;
        if (!names.contains(r.name))
            names << r.name;
    }
    return names;
}

QString joinAnd(const QStringList &items)
{
    if (items.size() <= 1)
        return items.join(QString());
    return items.mid(0, items.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ")
        + items.constLast();
}

QString didYouMean(const QStringList &names)
{
    if (names.isEmpty())
        return QString();
    QStringList quoted;
    for (const QString &name : names)
        quoted << QLatin1Char('\'') + name + QLatin1Char('\'');
    QString list = quoted.constLast();
    if (quoted.size() > 1)
        list = quoted.mid(0, quoted.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" or ")
            + list;
    return QStringLiteral("did you mean %1?").arg(list);
}

} // namespace Suggest
