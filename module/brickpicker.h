#pragma once

#include "bricklist.h"

#include <QPointer>
#include <QString>
#include <QWidget>

class Ev3LegoModule;
class QLabel;
class QPushButton;
class QTableWidget;
class QToolButton;

// The module's choice of a brick in its window: a line in words that says
// which brick it takes, and below it the bricks heard lately (name, serial,
// address, time since the last beacon, which one is in use) with the choice
// of one of them, or of any brick. A choice made here is a write of the
// module's `brick` object, as a host's would be.
//
// The list folds away behind the line while the brick in use is the only one
// heard, and opens by itself when no brick is in use or several are heard;
// its toggle opens or folds it at any time. From the keyboard: Tab reaches
// the list and leaves it again, Enter or Space on a row takes that brick.
class BrickPicker : public QWidget
{
    Q_OBJECT

public:
    enum Column { NameColumn, SerialColumn, AddressColumn, AgeColumn, InUseColumn, ColumnCount };
    // Rows the list shows without scrolling.
    static constexpr int MaxShownRows = 6;

    explicit BrickPicker(Ev3LegoModule *module, QWidget *parent = nullptr);

    // The serial of the brick selected in the table; empty when none is.
    QString selectedSerial() const;
    // Whether the list shows (as opposed to folded away behind the line).
    bool isOpen() const;

    // The line for what the module takes, in words: the chosen brick by its
    // name (and serial) as heard, the first one heard, and after a drop the
    // brick it waits for again.
    static QString choiceText(const QString &chosen, const QString &kept,
                              const QList<BrickList::Entry> &heard);

public Q_SLOTS:
    // Takes the brick selected in the table.
    void useSelected();
    // Takes the first brick heard.
    void useAny();
    // Shows the list, or folds it away.
    void setOpen(bool open);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();
    void updateButtons();
    void useRow(int row);
    QString selectedAddress() const;
    QString selectedCell(int column) const;
    bool isInUse(const QString &serial, const QString &address) const;

    // The window may outlive the module it shows.
    QPointer<Ev3LegoModule> m_module;
    QToolButton *m_toggle;
    QLabel *m_choice;
    QWidget *m_body;
    QLabel *m_empty;
    QTableWidget *m_table;
    QPushButton *m_useSelected;
    QPushButton *m_useAny;
    // The last open or folded state the module's situation asked for; the
    // list follows it only when it changes, so a person's toggle holds.
    int m_wantedOpen = -1;
};
