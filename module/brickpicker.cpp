#include "brickpicker.h"

#include "ev3legomodule.h"
#include "zucontrast.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

BrickPicker::BrickPicker(Ev3LegoModule *module, QWidget *parent)
    : QWidget(parent)
    , m_module(module)
    , m_choice(new QLabel(this))
    , m_empty(new QLabel(tr("No brick heard in the last 30 s."), this))
    , m_table(new QTableWidget(0, ColumnCount, this))
    , m_useSelected(new QPushButton(tr("Use this brick"), this))
    , m_useAny(new QPushButton(tr("Any brick"), this))
{
    setObjectName(QStringLiteral("brickPicker"));
    m_choice->setObjectName(QStringLiteral("brickChoice"));
    // Names and serials come from the network: shown as they are, never as markup.
    m_choice->setTextFormat(Qt::PlainText);
    m_choice->setWordWrap(true);
    m_empty->setObjectName(QStringLiteral("noBricks"));
    QPalette dim = m_empty->palette();
    dim.setColor(QPalette::WindowText, zuContrast::mutedWindowText(dim));
    m_empty->setPalette(dim);

    m_table->setObjectName(QStringLiteral("bricks"));
    // A selected row stays readable: some styles' highlight is too light for
    // their white text.
    QPalette rows = m_table->palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        rows.setColor(group, QPalette::Text,
                      zuContrast::readable(rows.color(group, QPalette::Text),
                                           rows.color(group, QPalette::Base)));
        rows.setColor(group, QPalette::HighlightedText,
                      zuContrast::readable(rows.color(group, QPalette::HighlightedText),
                                           rows.color(group, QPalette::Highlight)));
    }
    m_table->setPalette(rows);
    m_table->setHorizontalHeaderLabels(
        {tr("Name"), tr("Serial"), tr("Address"), tr("Last beacon"), tr("In use")});
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);

    m_table->setMaximumHeight(m_table->fontMetrics().height() * 9);

    m_useSelected->setObjectName(QStringLiteral("useBrick"));
    m_useSelected->setToolTip(tr("Take only the brick selected above"));
    m_useAny->setObjectName(QStringLiteral("anyBrick"));
    m_useAny->setToolTip(tr("Take the first brick whose beacon comes"));
    connect(m_useSelected, &QPushButton::clicked, this, &BrickPicker::useSelected);
    connect(m_useAny, &QPushButton::clicked, this, &BrickPicker::useAny);
    connect(m_table, &QTableWidget::itemSelectionChanged, this, &BrickPicker::updateButtons);
    connect(m_table, &QTableWidget::cellDoubleClicked, this, &BrickPicker::useSelected);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_useSelected);
    buttons->addWidget(m_useAny);
    buttons->addStretch(1);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_choice);
    layout->addWidget(m_table);
    layout->addWidget(m_empty);
    layout->addLayout(buttons);

    if (m_module)
        connect(m_module->brickNotifier(), &BrickNotifier::bricksChanged, this,
                &BrickPicker::refresh);
    refresh();
}

QString BrickPicker::selectedSerial() const
{
    const QList<QTableWidgetItem *> selected = m_table->selectedItems();
    for (const QTableWidgetItem *item : selected) {
        if (item->column() == SerialColumn)
            return item->text();
    }
    return QString();
}

void BrickPicker::useSelected()
{
    const QString serial = selectedSerial();
    if (m_module && !serial.isEmpty())
        m_module->chooseBrick(serial);
}

void BrickPicker::useAny()
{
    if (m_module)
        m_module->chooseBrick(QString());
}

void BrickPicker::refresh()
{
    if (!m_module)
        return;
    const QString chosen = m_module->chosenBrick();
    const QString kept = m_module->keptSerial();
    QString choice = chosen.isEmpty() ? tr("Takes: any brick") : tr("Takes: %1").arg(chosen);
    if (!kept.isEmpty() && kept != chosen)
        choice += tr(" (after a drop, only %1 again)").arg(kept);
    m_choice->setText(choice);

    const QString selected = selectedSerial();
    const QString inUse = m_module->brickInUse();
    const QList<BrickList::Entry> bricks = m_module->recentBricks();
    // Updated in place without announcing each cell; the selection is the one
    // thing carried over. The columns are measured again only when a text may
    // have grown: measuring every cell each second costs more than the rest.
    const QSignalBlocker block(m_table);
    bool measure = m_table->rowCount() != bricks.size();
    m_table->clearSelection();
    m_table->setRowCount(bricks.size());
    for (int row = 0; row < bricks.size(); ++row) {
        const BrickList::Entry &brick = bricks.at(row);
        const bool used = !inUse.isEmpty() && brick.serial == inUse;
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
        if (!selected.isEmpty() && brick.serial == selected)
            m_table->selectRow(row);
    }
    // The last column stretches to the table's edge.
    for (int column = 0; measure && column < ColumnCount - 1; ++column)
        m_table->resizeColumnToContents(column);
    m_table->setVisible(!bricks.isEmpty());
    m_empty->setVisible(bricks.isEmpty());
    updateButtons();
}

void BrickPicker::updateButtons()
{
    m_useSelected->setEnabled(!selectedSerial().isEmpty());
    // Also with no choice written: it lets go of the brick kept after a drop.
    m_useAny->setEnabled(
        m_module && (!m_module->chosenBrick().isEmpty() || !m_module->keptSerial().isEmpty()));
}
