#include "zucontrast.h"

#include <QPalette>

#include <cmath>

namespace {

double linear(int channel)
{
    const double c = channel / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The smallest amount in [0, 1] for which mix(from, to, amount) reaches
// minimum against background, if the end does; ratio grows with amount.
QColor firstReaching(const QColor &from, const QColor &to, const QColor &background, double minimum)
{
    double low = 0.0;
    double high = 1.0;
    // 8-bit channels: a dozen halvings reach every colour on the way.
    for (int i = 0; i < 12; ++i) {
        const double middle = (low + high) / 2.0;
        if (zuContrast::ratio(zuContrast::mix(from, to, middle), background) >= minimum)
            high = middle;
        else
            low = middle;
    }
    return zuContrast::mix(from, to, high);
}

} // namespace

namespace zuContrast {

double luminance(const QColor &colour)
{
    const QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.red()) + 0.7152 * linear(rgb.green()) + 0.0722 * linear(rgb.blue());
}

double ratio(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor over(const QColor &colour, const QColor &background)
{
    const QColor top = colour.toRgb();
    const QColor bottom = background.toRgb();
    const double alpha = top.alphaF();
    const auto channel = [alpha](int t, int b) {
        return int(std::lround(t * alpha + b * (1.0 - alpha)));
    };
    return QColor(channel(top.red(), bottom.red()), channel(top.green(), bottom.green()),
                  channel(top.blue(), bottom.blue()));
}

QColor mix(const QColor &a, const QColor &b, double amount)
{
    const QColor from = a.toRgb();
    const QColor to = b.toRgb();
    const auto channel = [amount](int x, int y) {
        return int(std::lround(x + (y - x) * amount));
    };
    return QColor(channel(from.red(), to.red()), channel(from.green(), to.green()),
                  channel(from.blue(), to.blue()));
}

QColor readable(const QColor &colour, const QColor &background, double minimum)
{
    const QColor opaque = over(colour, background);
    if (ratio(opaque, background) >= minimum)
        return opaque;
    // Darker on a light background, lighter on a dark one: whichever end
    // lies farther from the background.
    const QColor black(0, 0, 0);
    const QColor white(255, 255, 255);
    const QColor end = ratio(black, background) >= ratio(white, background) ? black : white;
    if (ratio(end, background) < minimum)
        return end;
    return firstReaching(opaque, end, background, minimum);
}

QColor muted(const QColor &text, const QColor &background, double target)
{
    const QColor strong = readable(text, background, target);
    if (ratio(strong, background) < target)
        return strong;
    // The largest step toward the background that keeps target: the same
    // search from the background's side.
    double low = 0.0; // toward the background: 0 is strong itself
    double high = 1.0;
    for (int i = 0; i < 12; ++i) {
        const double middle = (low + high) / 2.0;
        if (ratio(mix(strong, background, middle), background) >= target)
            low = middle;
        else
            high = middle;
    }
    return mix(strong, background, low);
}

QColor mutedWindowText(const QPalette &palette)
{
    return muted(palette.color(QPalette::WindowText), palette.color(QPalette::Window));
}

} // namespace zuContrast
