#pragma once

#include "zutools_global.h"

#include <QColor>

class QPalette;

// Text colours that stay readable: contrast as WCAG 2 defines it (relative
// luminance of sRGB colours) and colours adjusted to reach a given contrast
// against the background they are drawn on.
namespace zuContrast {

// WCAG AA for normal text.
constexpr double Minimum = 4.5;
// Graphical objects that carry meaning (a plotted line, a gap's shade, a
// state indicator): WCAG 2.1's non-text contrast.
constexpr double GraphicMinimum = 3.0;
// Secondary text (roles, setting names, stale values): grey enough to step
// back, with a margin over Minimum.
constexpr double MutedTarget = 5.0;

// Relative luminance, 0 (black) to 1 (white); alpha is ignored.
ZUTOOLS_EXPORT double luminance(const QColor &colour);
// (lighter + 0.05) / (darker + 0.05), 1 to 21.
ZUTOOLS_EXPORT double ratio(const QColor &a, const QColor &b);

// colour drawn over background, with colour's alpha.
ZUTOOLS_EXPORT QColor over(const QColor &colour, const QColor &background);
// The way from a (amount 0) to b (amount 1), per sRGB channel.
ZUTOOLS_EXPORT QColor mix(const QColor &a, const QColor &b, double amount);

// colour as it is if it reaches minimum against background; otherwise moved
// toward black or white (whichever the background allows) just far enough.
ZUTOOLS_EXPORT QColor readable(const QColor &colour, const QColor &background,
                               double minimum = Minimum);
// text moved toward background as far as it still reaches target.
ZUTOOLS_EXPORT QColor muted(const QColor &text, const QColor &background,
                            double target = MutedTarget);

// The palette's secondary text colour for text on its window background.
ZUTOOLS_EXPORT QColor mutedWindowText(const QPalette &palette);

} // namespace zuContrast
