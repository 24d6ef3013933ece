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
#include <QResizeEvent>
#include <QtNumeric>

namespace {

// Whether the component's values are readings of now: its device can be
// reached and its outputs have been read. Otherwise its plots show a gap.
bool valuesCurrent(const ComponentBase &component)
{
    return component.isLive() && !component.isAwaitingReading();
}

} // namespace

zuComponentRecord::zuComponentRecord(ComponentBase *component, const QElapsedTimer *clock,
                                     QObject *parent)
    : QObject(parent)
    , m_component(component)
    , m_componentId(component->componentId)
    , m_clock(clock)
{
    for (ObjectBase *object : component->objects()) {
        if (zuObjectValue::isPlotted(*object))
            m_plotted.push_back({object, nullptr});
    }
    if (!valuesCurrent(*component))
        m_notLiveSince = m_clock->elapsed();
    // Direct: the component's thread is the window's (the framework's rule).
    if (!m_plotted.empty()) {
        connect(component, &ComponentBase::objectEvent, this, &zuComponentRecord::objectTouched);
        connect(component, &ComponentBase::objectChanged, this, &zuComponentRecord::objectTouched);
    }
    connect(component, &ComponentBase::liveChanged, this, &zuComponentRecord::liveChanged);
    connect(component, &ComponentBase::awaitingReadingChanged, this,
            &zuComponentRecord::liveChanged);
}

zuComponentRecord::~zuComponentRecord() = default;

zuComponentRecord::Plotted *zuComponentRecord::plotted(ObjectBase *object)
{
    for (Plotted &entry : m_plotted) {
        if (entry.object == object)
            return &entry;
    }
    return nullptr;
}

std::shared_ptr<zuValueHistory> zuComponentRecord::history(ObjectBase *object)
{
    Plotted *entry = plotted(object);
    if (!entry)
        return nullptr;
    if (!entry->history) {
        entry->history = std::make_shared<zuValueHistory>();
        if (m_notLiveSince >= 0)
            entry->history->setLive(m_notLiveSince, false);
    }
    return entry->history;
}

bool zuComponentRecord::hasHistory() const
{
    for (const Plotted &entry : m_plotted) {
        if (entry.history)
            return true;
    }
    return false;
}

void zuComponentRecord::objectTouched(const QString &name)
{
    if (!m_component)
        return;
    for (Plotted &entry : m_plotted) {
        if (entry.object->name != name)
            continue;
        // A plotted value is taken now, with its time: a refresh later would
        // see only the last of several.
        // A value without digits (NaN: not read) is a gap until the next.
        const std::optional<double> value = zuObjectValue::number(*entry.object);
        if (m_notLiveSince >= 0 || (!value && !entry.history))
            return;
        history(entry.object)->addSample(m_clock->elapsed(), value ? *value : qQNaN());
        Q_EMIT changed();
        return;
    }
}

void zuComponentRecord::liveChanged()
{
    if (!m_component)
        return;
    // The gap starts (or ends) now, not at the next refresh.
    const bool live = valuesCurrent(*m_component);
    if (live == (m_notLiveSince < 0))
        return;
    const qint64 now = m_clock->elapsed();
    m_notLiveSince = live ? -1 : now;
    bool any = false;
    for (Plotted &entry : m_plotted) {
        if (entry.history) {
            entry.history->setLive(now, live);
            any = true;
        }
    }
    if (any)
        Q_EMIT changed();
}

zuComponentView::zuComponentView(ComponentBase *component, const QElapsedTimer *clock,
                                 QWidget *parent)
    : QFrame(parent)
{
    build(new zuComponentRecord(component, clock, this));
}

zuComponentView::zuComponentView(zuComponentRecord *record, QWidget *parent)
    : QFrame(parent)
{
    build(record);
}

void zuComponentView::build(zuComponentRecord *record)
{
    ComponentBase *component = record->component();
    m_component = component;
    m_componentId = record->componentId();
    m_muted = zuContrast::mutedWindowText(palette());
    connect(record, &zuComponentRecord::changed, this, &zuComponentView::changed);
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
    m_warning = new QLabel(this);
    m_warning->setObjectName(QStringLiteral("componentWarning"));
    m_warning->setWordWrap(true);
    m_warning->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_warning->hide();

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
    // The warning in the console's colour for warnings, bold, by the title.
    QPalette warningPalette = palette();
    warningPalette.setColor(
        QPalette::WindowText,
        zuContrast::readable(QColor(0x8a, 0x52, 0x00), palette().color(QPalette::Window)));
    m_warning->setPalette(warningPalette);
    QFont warningFont = m_warning->font();
    warningFont.setBold(true);
    m_warning->setFont(warningFont);
    grid->addWidget(m_warning, 1, 0, 1, 4);
    int line = 2;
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
                row.plot = new zuValuePlot(record->history(object), this);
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
    showWarning();
    if (!valuesCurrent(*component))
        liveChanged();
    // Direct: the component's thread is the window's (the framework's rule).
    connect(component, &ComponentBase::objectEvent, this, &zuComponentView::objectTouched);
    connect(component, &ComponentBase::objectChanged, this, &zuComponentView::objectTouched);
    connect(component, &ComponentBase::liveChanged, this, &zuComponentView::liveChanged);
    connect(component, &ComponentBase::awaitingReadingChanged, this,
            &zuComponentView::awaitingReadingChanged);
    connect(component, &ComponentBase::warningChanged, this, [this] {
        m_warningDirty = true;
        Q_EMIT changed();
    });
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
    m_rows[size_t(*it)].dirty = true;
    Q_EMIT changed();
}

void zuComponentView::liveChanged()
{
    if (!m_component)
        return;
    // The plots' gaps are the record's.
    m_liveDirty = true;
    Q_EMIT changed();
}

void zuComponentView::awaitingReadingChanged()
{
    if (!m_component)
        return;
    // The outputs went back to their first values without events, or have
    // their first reading.
    for (Row &row : m_rows)
        row.dirty = true;
    liveChanged();
}

void zuComponentView::showLiveness()
{
    m_liveDirty = false;
    const bool stale = m_component && !m_component->isLive();
    // Not yet read matters only where the values are live otherwise.
    const bool notYetRead = !stale && m_component && m_component->isAwaitingReading();
    if (stale == m_stale && notYetRead == m_notYetRead)
        return;
    m_stale = stale;
    m_notYetRead = notYetRead;
    m_staleMarker->setVisible(stale || notYetRead);
    if (stale) {
        m_staleMarker->setText(tr("stale"));
        m_staleMarker->setToolTip(tr("Not live: the component's device cannot be reached. "
                                     "The values shown are the last it had."));
    } else if (notYetRead) {
        m_staleMarker->setText(tr("not yet read"));
        m_staleMarker->setToolTip(tr("No reading yet since the component was created or its "
                                     "settings changed. The outputs show their first values."));
    }
    QPalette grey;
    grey.setColor(QPalette::WindowText, m_muted);
    const QString tip = stale ? tr("Stale: the last value before the component's device "
                                   "could no longer be reached.")
                              : tr("Not yet read: no reading since the component was created "
                                   "or its settings changed.");
    for (Row &row : m_rows) {
        // Not yet read marks the outputs only: inputs and settings hold
        // what the host wrote.
        const bool dim = stale || (notYetRead && zuObjectValue::isOutput(*row.object));
        // An empty palette: the label takes the view's again.
        row.value->setPalette(dim ? grey : QPalette());
        QFont font = row.value->font();
        font.setItalic(dim);
        row.value->setFont(font);
        row.value->setToolTip(dim ? tip : QString());
    }
}

void zuComponentView::showWarning()
{
    m_warningDirty = false;
    const QString text = m_component ? m_component->warning() : QString();
    m_warning->setText(text);
    m_warning->setVisible(!text.isEmpty());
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
    if (m_warningDirty)
        showWarning();
    bool moving = false;
    for (Row &row : m_rows) {
        if (row.dirty) {
            row.dirty = false;
            // NaN is no reading at all: said in words, not as "nan".
            const bool unread = zuObjectValue::isUnread(*row.object);
            const QString text = unread ? tr("not read") : zuObjectValue::text(*row.object);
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
        // Drawn once in any case: a history may hold nothing but a value
        // carried in from before the window, which does not move.
        if (row.plot && (row.plot->isMoving() || !m_plotsDrawn)) {
            if (plots)
                row.plot->redraw(now);
            moving = moving || row.plot->isMoving();
        }
    }
    m_plotsDrawn = m_plotsDrawn || plots;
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

zuComponentList::zuComponentList(const QElapsedTimer *clock, QWidget *parent)
    : QWidget(parent)
    , m_clock(clock)
    , m_tree(size_t(TreeSize) + 1, 0)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Growing (a component more) repaints only what comes into sight, which
    // far down the list is nothing.
    setAttribute(Qt::WA_StaticContents);
    m_layoutTimer.setSingleShot(true);
    m_layoutTimer.setInterval(CloseUpDelay);
    connect(&m_layoutTimer, &QTimer::timeout, this, &zuComponentList::layoutViews);
}

void zuComponentList::scheduleLayout()
{
    if (!m_layoutTimer.isActive())
        m_layoutTimer.start();
}

zuComponentList::~zuComponentList()
{
    // The views first: they hold their records' histories.
    qDeleteAll(m_views);
    m_views.clear();
}

void zuComponentList::addHeight(quint16 id, int delta)
{
    for (int i = id; i <= TreeSize; i += i & -i)
        m_tree[size_t(i)] += delta;
}

int zuComponentList::heightUpTo(int index) const
{
    int sum = 0;
    for (int i = qMin(index, TreeSize); i > 0; i -= i & -i)
        sum += m_tree[size_t(i)];
    return sum;
}

quint16 zuComponentList::idAt(int y) const
{
    if (y < 0)
        y = 0;
    // The smallest index whose heights up to it exceed y.
    int position = 0;
    int rest = y;
    for (int step = TreeSize; step > 0; step >>= 1) {
        const int next = position + step;
        if (next <= TreeSize && m_tree[size_t(next)] <= rest) {
            position = next;
            rest -= m_tree[size_t(next)];
        }
    }
    const int id = position + 1;
    return id < TreeSize ? quint16(id) : 0;
}

int zuComponentList::top(quint16 id) const
{
    return contains(id) ? heightBefore(id) : -1;
}

int zuComponentList::entryHeight(quint16 id) const
{
    const auto it = m_entries.find(id);
    return it == m_entries.end() ? -1 : it->second.height;
}

zuComponentRecord *zuComponentList::record(quint16 id) const
{
    const auto it = m_entries.find(id);
    return it == m_entries.end() ? nullptr : it->second.record.get();
}

QList<zuComponentView *> zuComponentList::views() const
{
    // In id order: few, so sorting them is cheap.
    QMap<quint16, zuComponentView *> ordered;
    for (auto it = m_views.cbegin(); it != m_views.cend(); ++it)
        ordered.insert(it.key(), it.value());
    return ordered.values();
}

int zuComponentList::measuredHeight(zuComponentView *view) const
{
    return view->sizeHint().height() + Spacing;
}

void zuComponentList::setHeight(quint16 id, Entry &entry, int height)
{
    if (height == entry.height)
        return;
    addHeight(id, height - entry.height);
    entry.height = height;
}

zuComponentView *zuComponentList::buildView(quint16 id, Entry &entry)
{
    auto *view = new zuComponentView(entry.record.get(), this);
    connect(view, &zuComponentView::changed, this, &zuComponentList::changed);
    m_views.insert(id, view);
    // Each view built measures itself; its class keeps the height for the
    // components of the class whose views are not built.
    const int height = measuredHeight(view);
    m_classHeight.insert(entry.classId, height);
    if (height != entry.height) {
        setHeight(id, entry, height);
        updateHeight();
    }
    // Its values at once, not a refresh later.
    view->refresh(m_clock->elapsed(), isVisible());
    return view;
}

void zuComponentList::place(quint16 id, zuComponentView *view, const Entry &entry)
{
    view->setGeometry(0, heightBefore(id), width(), entry.height - Spacing);
    // A child made while the list is shown waits for show().
    if (view->isHidden())
        view->show();
}

bool zuComponentList::nearShown(int y) const
{
    return y <= m_shownTop + 3 * m_shownHeight;
}

void zuComponentList::addComponent(ComponentBase *component)
{
    const quint16 id = component->componentId;
    if (id == 0 || contains(id))
        return;
    Entry &entry = m_entries[id];
    entry.record = std::make_unique<zuComponentRecord>(component, m_clock);
    entry.classId = component->classId();
    connect(entry.record.get(), &zuComponentRecord::changed, this, &zuComponentList::changed);

    const auto known = m_classHeight.constFind(entry.classId);
    if (known != m_classHeight.constEnd()) {
        setHeight(id, entry, *known);
    } else {
        // Measured once per class: a view built and placed, or dropped
        // again if it lies out of sight.
        buildView(id, entry);
    }
    updateHeight();
    // Views below it move, and one built to measure it may be out of sight;
    // a component far below the shown part moves nothing.
    if (nearShown(heightBefore(id)) || m_views.contains(id))
        layoutViews();
}

void zuComponentList::removeComponent(quint16 id)
{
    const auto it = m_entries.find(id);
    if (it == m_entries.end())
        return;
    const bool shifts = nearShown(heightBefore(id));
    // At once: the view holds pointers to the component's objects.
    delete m_views.take(id);
    setHeight(id, it->second, 0);
    m_entries.erase(it);
    updateHeight();
    if (shifts)
        scheduleLayout();
}

void zuComponentList::updateHeight()
{
    // The scroll area follows the minimum size; the change posts one layout
    // request, however many components there are.
    const int height = totalHeight();
    if (height == m_height)
        return;
    m_height = height;
    setMinimumHeight(height);
    updateGeometry();
    Q_EMIT heightChanged();
}

QSize zuComponentList::sizeHint() const
{
    return QSize(480, totalHeight());
}

QSize zuComponentList::minimumSizeHint() const
{
    return QSize(0, totalHeight());
}

void zuComponentList::setShownRange(int top, int height)
{
    height = qMax(height, 1);
    if (top == m_shownTop && height == m_shownHeight)
        return;
    m_shownTop = top;
    m_shownHeight = height;
    layoutViews();
}

void zuComponentList::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A new height is the list's own doing (a component more or fewer),
    // which placed its views already or will; a new width moves them all.
    if (event->oldSize().width() != event->size().width())
        layoutViews();
}

void zuComponentList::layoutViews()
{
    m_layoutTimer.stop();
    // Built: the shown part and half of its height around it. Kept: up to
    // twice its height away, so that a view scrolled a little out of sight
    // and back is not built twice.
    const int buildFrom = m_shownTop - m_shownHeight / 2;
    const int buildTo = m_shownTop + m_shownHeight + m_shownHeight / 2;
    const int keepFrom = m_shownTop - 2 * m_shownHeight;
    const int keepTo = m_shownTop + 3 * m_shownHeight;

    for (auto it = m_views.begin(); it != m_views.end();) {
        const quint16 id = it.key();
        const auto entry = m_entries.find(id);
        const int from = entry == m_entries.end() ? -1 : heightBefore(id);
        if (entry == m_entries.end() || from + entry->second.height < keepFrom || from > keepTo) {
            delete it.value();
            it = m_views.erase(it);
        } else {
            ++it;
        }
    }

    // None to build when the shown part lies past the list's end.
    const quint16 first = idAt(buildFrom);
    for (auto it = first ? m_entries.lower_bound(first) : m_entries.end(); it != m_entries.end();
         ++it) {
        const int from = heightBefore(it->first);
        if (from > buildTo)
            break;
        zuComponentView *view = m_views.value(it->first);
        if (!view)
            view = buildView(it->first, it->second);
        place(it->first, view, it->second);
    }
    // Those kept out of the build range still move with the rest.
    for (auto it = m_views.cbegin(); it != m_views.cend(); ++it) {
        const Entry &entry = m_entries.find(it.key())->second;
        const int from = heightBefore(it.key());
        if (from + entry.height < buildFrom || from > buildTo)
            place(it.key(), it.value(), entry);
    }
}

bool zuComponentList::refresh(qint64 now, bool plots)
{
    bool moving = false;
    for (zuComponentView *view : qAsConst(m_views))
        moving = view->refresh(now, plots) || moving;
    return moving;
}
