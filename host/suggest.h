#pragma once

#include <QString>
#include <QStringList>

// Names close to one that was mistyped, for "did you mean" hints: the
// same name in another case, else names that begin with or hold the word,
// else names a few edits away.
namespace Suggest {

// Levenshtein distance, counting in UTF-16 units.
int editDistance(const QString &a, const QString &b);

// The candidates closest to 'word', best first, at most 'limit'; empty
// when none is close enough to be a likely meaning.
QStringList closest(const QString &word, const QStringList &candidates, int limit = 4);

// "did you mean 'a'?", "did you mean 'a' or 'b'?"; empty for no names.
QString didYouMean(const QStringList &names);

// "a", "a and b", "a, b and c".
QString joinAnd(const QStringList &items);

} // namespace Suggest
