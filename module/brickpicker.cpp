#include "brickpicker.h"

#include "ev3legomodule.h"
#include "zucontrast.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// A selected row is drawn in the highlight whether the table has the focus
// or not, and most styles draw the focus in that same colour on it: the
// table marks the current row with a frame of its own while it has the
// focus, in the selected row's text colour.
class BrickTable : public QTableWidget
{
public:
    using QTableWidget::QTableWidget;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QTableWidget::paintEvent(event);
        const int row = currentRow();
        if (!hasFocus() || row < 0)
            return;
        QRect rect = visualRect(model()->index(row, 0));
        rect.setLeft(0);
        rect.setRight(viewport()->width() - 1);
        QPainter painter(viewport());
        const bool selected = selectionModel()->isRowSelected(row, QModelIndex());
        QPen pen(palette().color(selected ? QPalette::HighlightedText : QPalette::Text));
        pen.setWidth(2);
        painter.setPen(pen);
        painter.drawRect(rect.adjusted(2, 2, -2, -2));
    }
};

// A name or serial from the network as a line shows it: a control character
// in it reads as a space.
QString shown(QString text)
{
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    return text;
}

// "Lab3 (00165300B012)", or the serial alone for a brick without a name.
QString describe(const BrickList::Entry &brick)
{
    const QString name = shown(brick.name).trimmed();
    return name.isEmpty() ? shown(brick.serial)
                          : QStringLiteral("%1 (%2)").arg(name, shown(brick.serial));
}

// The brick heard that a choice names: by serial (any case), name or address.
const BrickList::Entry *brickNamed(const QList<BrickList::Entry> &heard, const QString &choice)
{
    for (const BrickList::Entry &brick : heard) {
        if (brick.serial.compare(choice, Qt::CaseInsensitive) == 0 || brick.name == choice
            || brick.address == choice)
            return &brick;
    }
    return nullptr;
}

} // namespace

BrickPicker::BrickPicker(Ev3LegoModule *module, QWidget *parent)
    : QWidget(parent)
    , m_module(module)
    , m_toggle(new QToolButton(this))
    , m_choice(new QLabel(this))
    , m_body(new QWidget(this))
    , m_empty(new QLabel(m_body))
    , m_table(new BrickTable(0, ColumnCount, m_body))
    , m_useSelected(new QPushButton(tr("Use this brick"), m_body))
    , m_useAny(new QPushButton(tr("Any brick"), m_body))
{
    setObjectName(QStringLiteral("brickPicker"));
    m_toggle->setObjectName(QStringLiteral("brickListToggle"));
    m_toggle->setToolTip(tr("Show or fold away the bricks heard"));
    m_toggle->setCheckable(true);
    m_toggle->setAutoRaise(true);
    m_toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(m_toggle, &QToolButton::toggled, this, &BrickPicker::setOpen);
    m_choice->setObjectName(QStringLiteral("brickChoice"));
    // Names and serials come from the network: shown as they are, never as markup.
    m_choice->setTextFormat(Qt::PlainText);
    m_choice->setWordWrap(true);
    m_empty->setObjectName(QStringLiteral("noBricks"));
    QPalette dim = m_empty->palette();
    dim.setColor(QPalette::WindowText, zuContrast::mutedWindowText(dim));
    m_empty->setPalette(dim);

    m_table->setObjectName(QStringLiteral("bricks"));
    // Every text readable; a selected row's with a margin (AAA), since its
    // small digits are read at a glance: where the style's highlight does
    // not reach that, it is darkened (or lightened) until it does.
    QPalette rows = m_table->palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        rows.setColor(group, QPalette::Text,
                      zuContrast::readable(rows.color(group, QPalette::Text),
                                           rows.color(group, QPalette::Base)));
        const QColor text = rows.color(group, QPalette::HighlightedText);
        const QColor highlight
            = zuContrast::readable(rows.color(group, QPalette::Highlight), text, 7.0);
        rows.setColor(group, QPalette::Highlight, highlight);
        rows.setColor(group, QPalette::HighlightedText, zuContrast::readable(text, highlight, 7.0));
    }
    m_table->setPalette(rows);
    m_table->setHorizontalHeaderLabels(
        {tr("Name"), tr("Serial"), tr("Address"), tr("Last beacon"), tr("In use")});
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab goes on to the buttons instead of from cell to cell.
    m_table->setTabKeyNavigation(false);
    m_table->verticalHeader()->hide();
    // Rows as tall as their text needs, no taller: the list stays short.
    const int rowHeight = m_table->fontMetrics().height() + 8;
    m_table->verticalHeader()->setMinimumSectionSize(rowHeight);
    m_table->verticalHeader()->setDefaultSectionSize(rowHeight);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->installEventFilter(this);

    m_useSelected->setObjectName(QStringLiteral("useBrick"));
    m_useSelected->setToolTip(tr("Take only the brick selected above"));
    m_useAny->setObjectName(QStringLiteral("anyBrick"));
    m_useAny->setToolTip(tr("Take the first brick whose beacon comes"));
    connect(m_useSelected, &QPushButton::clicked, this, &BrickPicker::useSelected);
    connect(m_useAny, &QPushButton::clicked, this, &BrickPicker::useAny);
    connect(m_table, &QTableWidget::itemSelectionChanged, this, &BrickPicker::updateButtons);
    connect(m_table, &QTableWidget::cellDoubleClicked, this, [this](int row) { useRow(row); });

    auto *line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(m_toggle, 0, Qt::AlignTop);
    line->addWidget(m_choice, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_useSelected);
    buttons->addWidget(m_useAny);
    buttons->addStretch(1);
    auto *body = new QVBoxLayout(m_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->addWidget(m_table);
    body->addWidget(m_empty);
    body->addLayout(buttons);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(line);
    layout->addWidget(m_body);

    if (m_module) {
        connect(m_module->brickNotifier(), &BrickNotifier::bricksChanged, this,
                &BrickPicker::refresh);
        // The search starting changes what the empty list says.
        connect(m_module, &ModuleBaseAppVRK::statusTextChanged, this, [this] {
            if (m_table->rowCount() == 0)
                refresh();
        });
    }
    refresh();
}

QString BrickPicker::choiceText(const QString &chosen, const QString &kept,
                                const QList<BrickList::Entry> &heard)
{
    if (chosen.isEmpty()) {
        if (kept.isEmpty())
            return tr("Takes the first brick whose beacon comes.");
        const BrickList::Entry *brick = brickNamed(heard, kept);
        return tr("Took %1, the first brick heard; after a drop it takes only that brick again.")
            .arg(brick ? describe(*brick) : shown(kept));
    }
    if (const BrickList::Entry *brick = brickNamed(heard, chosen))
        return tr("Takes only %1.").arg(describe(*brick));
    // Not heard now; after a drop the one it had, if that is the one meant.
    if (!kept.isEmpty()) {
        if (const BrickList::Entry *brick = brickNamed(heard, kept))
            return tr("Takes only %1.").arg(describe(*brick));
    }
    return tr("Takes only \u201c%1\u201d, which is not heard now.").arg(shown(chosen));
}

QString BrickPicker::selectedSerial() const
{
    return selectedCell(SerialColumn);
}

QString BrickPicker::selectedAddress() const
{
    return selectedCell(AddressColumn);
}

QString BrickPicker::selectedCell(int column) const
{
    const QList<QTableWidgetItem *> selected = m_table->selectedItems();
    for (const QTableWidgetItem *item : selected) {
        if (item->column() == column)
            return item->text();
    }
    return QString();
}

bool BrickPicker::isInUse(const QString &serial, const QString &address) const
{
    if (!m_module || serial.isEmpty())
        return false;
    return serial.compare(m_module->brickInUse(), Qt::CaseInsensitive) == 0
        && address == m_module->brickInUseAddress();
}

bool BrickPicker::isOpen() const
{
    return !m_body->isHidden();
}

void BrickPicker::setOpen(bool open)
{
    m_body->setVisible(open);
    const QSignalBlocker block(m_toggle);
    m_toggle->setChecked(open);
    m_toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
}

void BrickPicker::useSelected()
{
    const QString serial = selectedSerial();
    if (!m_module || serial.isEmpty())
        return;
    // A serial names the brick wherever it moves; where another brick claims
    // it too, only the address says which row was meant.
    int rows = 0;
    for (int row = 0; row < m_table->rowCount(); ++row) {
        if (m_table->item(row, SerialColumn)->text().compare(serial, Qt::CaseInsensitive) == 0)
            ++rows;
    }
    m_module->chooseBrick(rows > 1 ? selectedAddress() : serial);
}

void BrickPicker::useAny()
{
    if (m_module)
        m_module->chooseBrick(QString());
}

void BrickPicker::useRow(int row)
{
    const QTableWidgetItem *serial = m_table->item(row, SerialColumn);
    if (!serial)
        return;
    m_table->selectRow(row);
    // The brick in use is taken already.
    if (m_useSelected->isEnabled())
        useSelected();
}

bool BrickPicker::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_table) {
        if (event->type() == QEvent::KeyPress) {
            const auto *key = static_cast<QKeyEvent *>(event);
            const bool plain = (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
            if (plain
                && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter
                    || key->key() == Qt::Key_Space)) {
                if (m_table->currentRow() >= 0)
                    useRow(m_table->currentRow());
                return true;
            }
        } else if (event->type() == QEvent::FocusIn && m_table->currentRow() < 0
                   && m_table->rowCount() > 0) {
            // Something to see the focus on: the row selected, or the first.
            int row = 0;
            const QString selected = selectedSerial();
            const QString selectedAt = selectedAddress();
            for (int i = 0; i < m_table->rowCount(); ++i) {
                if (m_table->item(i, SerialColumn)->text() == selected
                    && m_table->item(i, AddressColumn)->text() == selectedAt)
                    row = i;
            }
            m_table->setCurrentCell(row, 0);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void BrickPicker::refresh()
{
    if (!m_module)
        return;
    const QString inUse = m_module->brickInUse();
    const QList<BrickList::Entry> bricks = m_module->recentBricks();
    m_choice->setText(choiceText(m_module->chosenBrick(), m_module->keptSerial(), bricks));
    m_toggle->setText(bricks.isEmpty() ? tr("No brick heard")
                                       : tr("Bricks heard: %1").arg(bricks.size()));
    m_empty->setText(m_module->searchStarted()
                         ? tr("No brick heard in the last 30 s.")
                         : tr("Not listening for beacons yet: the search starts when the host "
                              "creates a component."));

    const QString selected = selectedSerial();
    const QString selectedAt = selectedAddress();
    // Updated in place without announcing each cell; the selection is the one
    // thing carried over. The columns are measured again only when a text may
    // have grown: measuring every cell each second costs more than the rest.
    const QSignalBlocker block(m_table);
    bool measure = m_table->rowCount() != bricks.size();
    m_table->clearSelection();
    m_table->setRowCount(bricks.size());
    for (int row = 0; row < bricks.size(); ++row) {
        const BrickList::Entry &brick = bricks.at(row);
        const bool used = isInUse(brick.serial, brick.address);
        const QStringList cells{brick.name, brick.serial, brick.address,
                                tr("%1 s ago").arg(brick.age), used ? tr("in use") : QString()};
        for (int column = 0; column < ColumnCount; ++column) {
            QTableWidgetItem *item = m_table->item(row, column);
            if (!item) {
                item = new QTableWidgetItem;
                m_table->setItem(row, column, item);
            }
            const QString &text = cells.at(column);
            if (item->text() != text) {
                measure = measure || text.size() > item->text().size() || column != AgeColumn;
                item->setText(text);
            }
            if (item->font().bold() != used) {
                QFont font = item->font();
                font.setBold(used);
                item->setFont(font);
                measure = true;
            }
        }
        if (!selected.isEmpty() && brick.serial == selected && brick.address == selectedAt)
            m_table->selectRow(row);
    }
    // The last column stretches to the table's edge.
    for (int column = 0; measure && column < ColumnCount - 1; ++column)
        m_table->resizeColumnToContents(column);
    // As tall as its rows, up to six: the components below stay in view.
    const int shownRows = qBound(1, bricks.size(), MaxShownRows);
    m_table->setFixedHeight(m_table->horizontalHeader()->sizeHint().height()
                            + shownRows * m_table->verticalHeader()->defaultSectionSize()
                            + 2 * m_table->frameWidth());
    m_table->setVisible(!bricks.isEmpty());
    m_empty->setVisible(bricks.isEmpty());
    updateButtons();

    // Open while there is a choice to make: no brick in use, or several
    // heard; folded while the one in use is the only one. A person's toggle
    // holds until that changes.
    const int wanted = inUse.isEmpty() || bricks.size() > 1 ? 1 : 0;
    if (wanted != m_wantedOpen) {
        m_wantedOpen = wanted;
        setOpen(wanted == 1);
    }
}

void BrickPicker::updateButtons()
{
    const QString selected = selectedSerial();
    // The brick in use is taken already.
    m_useSelected->setEnabled(!selected.isEmpty() && !isInUse(selected, selectedAddress()));
    // Also with no choice written: it lets go of the brick kept after a drop.
    m_useAny->setEnabled(
        m_module && (!m_module->chosenBrick().isEmpty() || !m_module->keptSerial().isEmpty()));
}
