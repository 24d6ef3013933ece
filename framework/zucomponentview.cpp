#include "zucomponentview.h"

#include "componentbase.h"
#include "zucontrast.h"
#include "zuobjectvalue.h"
#include "zuvalueplot.h"

#include <QElapsedTimer>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>

zuComponentView::zuComponentView(ComponentBase *component, const QElapsedTimer *clock,
                                 QWidget *parent)
    : QFrame(parent)
    , m_component(component)
    , m_componentId(component->componentId)
    , m_clock(clock)
    , m_muted(zuContrast::mutedWindowText(palette()))
{
    setToolTip(component->descriptionObject.value());

    setFrameShape(QFrame::StyledPanel);
    m_title = new QLabel(this);
    m_title->setTextFormat(Qt::RichText);
    m_staleMarker = new QLabel(tr("stale"), this);
    m_staleMarker->setObjectName(QStringLiteral("staleMarker"));
    m_staleMarker->setToolTip(tr("Not live: the component's device cannot be reached. "
                                 "The values shown are the last it had."));
    QFont markerFont = m_staleMarker->font();
    markerFont.setItalic(true);
    markerFont.setBold(true);
    m_staleMarker->setFont(markerFont);
    m_staleMarker->hide();

    auto *grid = new QGridLayout(this);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(4);
    m_settingsLine = new QHBoxLayout;
    m_settingsLine->setSpacing(6);

    const QFont valueFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Wide enough for the longest number the value column shows (a float
    // with six digits and an exponent, an int of ten digits and a sign).
    const QFontMetrics valueMetrics(valueFont);
    const int valueWidth = valueMetrics.horizontalAdvance(QStringLiteral("-1.23457e+308"));

    // Secondary text, grey but readable.
    QPalette dim = palette();
    dim.setColor(QPalette::WindowText, m_muted);
    m_staleMarker->setPalette(dim);

    // Inputs and outputs one per row, with a plot beside each numeric
    // output; settings, which seldom change, share one line below.
    auto *titleLine = new QHBoxLayout;
    titleLine->setSpacing(12);
    titleLine->addWidget(m_title);
    titleLine->addWidget(m_staleMarker);
    titleLine->addStretch(1);
    grid->addLayout(titleLine, 0, 0, 1, 4);
    int line = 1;
    for (ObjectBase *object : component->objects()) {
        Row row;
        row.object = object;
        row.setting = object->flags & FlagSetting;
        if (row.setting) {
            row.value = new QLabel(this);
            row.value->setFont(valueFont);
            auto *name = new QLabel(object->name, this);
            name->setPalette(dim);
            m_settingsLine->addWidget(name);
            m_settingsLine->addWidget(row.value);
            m_settingsLine->addSpacing(10);
        } else {
            auto *name = new QLabel(object->name, this);
            auto *role = new QLabel(zuObjectValue::role(*object), this);
            role->setPalette(dim);
            row.value = new QLabel(this);
            row.value->setFont(valueFont);
            if (object->valueKind == ObjectBase::KindText) {
                row.value->setMinimumWidth(valueWidth);
            } else {
                // A fixed size: a new value repaints the label alone, with
                // no new layout of the window, and nothing moves.
                row.value->setFixedSize(valueWidth, valueMetrics.height());
            }
            row.value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            row.value->setTextInteractionFlags(Qt::TextSelectableByMouse);
            grid->addWidget(name, line, 0, Qt::AlignLeft | Qt::AlignVCenter);
            grid->addWidget(row.value, line, 1);
            grid->addWidget(role, line, 2, Qt::AlignLeft | Qt::AlignVCenter);
            if (zuObjectValue::isPlotted(*object)) {
                row.plot = new zuValuePlot(this);
                row.plot->setObjectName(object->name);
                grid->addWidget(row.plot, line, 3);
            }
            ++line;
        }
        m_rowByName.insert(object->name, int(m_rows.size()));
        m_rows.push_back(row);
    }
    grid->setColumnStretch(3, 1);
    // The same first column in every component, so that values line up.
    grid->setColumnMinimumWidth(
        0, QFontMetrics(font()).horizontalAdvance(QStringLiteral("enable_speed_control")));
    if (m_settingsLine->count() > 0) {
        m_settingsLine->addStretch(1);
        grid->addLayout(m_settingsLine, line, 0, 1, 4);
    }

    updateTitle();
    if (!component->isLive())
        liveChanged();
    // Direct: the component's thread is the window's (the framework's rule).
    connect(component, &ComponentBase::objectEvent, this, &zuComponentView::objectTouched);
    connect(component, &ComponentBase::objectChanged, this, &zuComponentView::objectTouched);
    connect(component, &ComponentBase::liveChanged, this, &zuComponentView::liveChanged);
}

zuComponentView::~zuComponentView() = default;

void zuComponentView::objectTouched(const QString &name)
{
    if (!m_component)
        return;
    const auto it = m_rowByName.constFind(name);
    if (it == m_rowByName.constEnd()) {
        if (name == m_component->nameObject.name) {
            m_titleDirty = true;
            Q_EMIT changed();
        }
        return;
    }
    Row &row = m_rows[size_t(*it)];
    row.dirty = true;
    // A plotted value is taken now, with its time: a refresh later would see
    // only the last of several.
    if (row.plot) {
        if (const std::optional<double> value = zuObjectValue::number(*row.object))
            row.plot->addSample(m_clock->elapsed(), *value);
    }
    Q_EMIT changed();
}

void zuComponentView::liveChanged()
{
    if (!m_component)
        return;
    // The gap starts (or ends) now, not at the next refresh.
    const bool live = m_component->isLive();
    const qint64 now = m_clock->elapsed();
    for (Row &row : m_rows) {
        if (row.plot)
            row.plot->setLive(now, live);
    }
    m_liveDirty = true;
    Q_EMIT changed();
}

void zuComponentView::showLiveness()
{
    m_liveDirty = false;
    const bool stale = m_component && !m_component->isLive();
    if (stale == m_stale)
        return;
    m_stale = stale;
    m_staleMarker->setVisible(stale);
    QPalette grey;
    grey.setColor(QPalette::WindowText, m_muted);
    const QString tip = stale ? tr("Stale: the last value before the component's device "
                                   "could no longer be reached.")
                              : QString();
    for (Row &row : m_rows) {
        // An empty palette: the label takes the view's again.
        row.value->setPalette(stale ? grey : QPalette());
        QFont font = row.value->font();
        font.setItalic(stale);
        row.value->setFont(font);
        row.value->setToolTip(tip);
    }
}

void zuComponentView::updateTitle()
{
    m_titleDirty = false;
    if (!m_component)
        return;
    // Class name, the instance's own name if it has one, the component id.
    const QString instance = m_component->nameObject.value();
    const QString dim = m_muted.name();
    QString title = QStringLiteral("<b>%1</b>").arg(m_component->name().toHtmlEscaped());
    if (!instance.isEmpty())
        title += QStringLiteral("&nbsp;&nbsp;%1").arg(instance.toHtmlEscaped());
    title += QStringLiteral("&nbsp;&nbsp;<span style=\"color:%1\">#%2</span>")
                 .arg(dim)
                 .arg(m_componentId);
    m_title->setText(title);
}

bool zuComponentView::refresh(qint64 now, bool plots)
{
    if (!m_component)
        return false;
    if (m_titleDirty)
        updateTitle();
    if (m_liveDirty)
        showLiveness();
    bool moving = false;
    for (Row &row : m_rows) {
        if (row.dirty) {
            row.dirty = false;
            const QString text = zuObjectValue::text(*row.object);
            if (row.value->text() != text) {
                row.value->setText(text);
                // A bool that is set stands out among those that are not.
                if (row.object->valueKind == ObjectBase::KindBool) {
                    QFont font = row.value->font();
                    font.setBold(text == QLatin1String("true"));
                    row.value->setFont(font);
                }
            }
        }
        if (row.plot && row.plot->isMoving()) {
            if (plots)
                row.plot->redraw(now);
            moving = moving || row.plot->isMoving();
        }
    }
    return moving;
}

QLabel *zuComponentView::valueLabel(const QString &objectName) const
{
    const auto it = m_rowByName.constFind(objectName);
    return it == m_rowByName.constEnd() ? nullptr : m_rows[size_t(*it)].value;
}

zuValuePlot *zuComponentView::plot(const QString &objectName) const
{
    const auto it = m_rowByName.constFind(objectName);
    return it == m_rowByName.constEnd() ? nullptr : m_rows[size_t(*it)].plot;
}
