#pragma once

// Every text a widget tree draws, with the colour it is drawn in and the
// colour it is drawn on, for tests that hold them to WCAG AA.

#include "globalconsolewidget.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QColor>
#include <QLabel>
#include <QList>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTextBlock>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace textcontrast {

struct Text
{
    QString what;
    QColor colour;
    QColor background;
};

// WCAG 2 relative luminance and contrast ratio, written out here again so
// that the test does not trust the code it checks.
inline double luminance(const QColor &colour)
{
    const auto linear = [](int channel) {
        const double c = channel / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.red()) + 0.7152 * linear(rgb.green()) + 0.0722 * linear(rgb.blue());
}

inline double ratio(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What a widget's background is: the nearest widget up the tree that fills
// its own (a window always does).
inline QColor backgroundOf(const QWidget *widget, QPalette::ColorGroup group)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (w->autoFillBackground() || w->isWindow())
            return w->palette().color(group, w->backgroundRole());
    }
    return widget->palette().color(group, QPalette::Window);
}

inline QString nameOf(const QWidget *widget)
{
    QString name = QString::fromLatin1(widget->metaObject()->className());
    if (!widget->objectName().isEmpty())
        name += QLatin1Char(' ') + widget->objectName();
    return name;
}

// Colours a rich text sets with style="color:...".
inline QList<QColor> richTextColours(const QString &text)
{
    static const QRegularExpression colour(QStringLiteral("color:\\s*(#[0-9a-fA-F]{6})"));
    QList<QColor> colours;
    auto it = colour.globalMatch(text);
    while (it.hasNext())
        colours.append(QColor(it.next().captured(1)));
    return colours;
}

// The texts of labels, buttons and plain text edits under root (root
// included), in the active and inactive colour groups; disabled widgets are
// left out (their text is not meant to be read). Colours that a plain text
// edit's lines carry count as well.
inline QList<Text> textsUnder(QWidget *root)
{
    QList<Text> texts;
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    widgets.prepend(root);
    for (QWidget *widget : qAsConst(widgets)) {
        if (!widget->isEnabled())
            continue;
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
            const QPalette &palette = widget->palette();
            const QString name = nameOf(widget);
            if (auto *label = qobject_cast<QLabel *>(widget)) {
                const QColor background = backgroundOf(label, group);
                texts.append({name + QLatin1String(" \"") + label->text() + QLatin1Char('"'),
                              palette.color(group, label->foregroundRole()), background});
                if (label->textFormat() != Qt::PlainText) {
                    for (const QColor &colour : richTextColours(label->text()))
                        texts.append(
                            {name + QLatin1String(" span ") + colour.name(), colour, background});
                }
            } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
                texts.append({name + QLatin1String(" \"") + button->text() + QLatin1Char('"'),
                              palette.color(group, QPalette::ButtonText),
                              palette.color(group, QPalette::Button)});
            } else if (auto *edit = qobject_cast<QPlainTextEdit *>(widget)) {
                const QColor base = palette.color(group, QPalette::Base);
                texts.append(
                    {name + QLatin1String(" text"), palette.color(group, QPalette::Text), base});
                texts.append({name + QLatin1String(" placeholder"),
                              palette.color(group, QPalette::PlaceholderText), base});
                for (QTextBlock block = edit->document()->begin(); block.isValid();
                     block = block.next()) {
                    for (auto it = block.begin(); !it.atEnd(); ++it) {
                        const QTextCharFormat format = it.fragment().charFormat();
                        if (format.hasProperty(QTextFormat::ForegroundBrush))
                            texts.append(
                                {name + QLatin1String(" line \"") + block.text() + QLatin1Char('"'),
                                 format.foreground().color(), base});
                    }
                }
            }
        }
    }
    return texts;
}

// The texts below the minimum, described for a failure message.
inline QStringList unreadable(const QList<Text> &texts, double minimum = 4.5)
{
    QStringList failures;
    for (const Text &text : texts) {
        const double r = ratio(text.colour, text.background);
        if (r < minimum)
            failures.append(QStringLiteral("%1: %2 on %3, %4:1")
                                .arg(text.what, text.colour.name(), text.background.name())
                                .arg(r, 0, 'f', 2));
    }
    return failures;
}

} // namespace textcontrast
