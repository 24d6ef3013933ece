#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class Ev3LegoModule;
class QLabel;
class QPushButton;
class QTableWidget;

// The module's part of its window: the bricks heard lately (name, serial,
// address, time since the last beacon, which one is in use) and the choice of
// one of them, or of any brick. A choice made here is a write of the module's
// `brick` object, as a host's would be.
class BrickPicker : public QWidget
{
    Q_OBJECT

public:
    enum Column { NameColumn, SerialColumn, AddressColumn, AgeColumn, InUseColumn, ColumnCount };

    explicit BrickPicker(Ev3LegoModule *module, QWidget *parent = nullptr);

    // The serial of the brick selected in the table; empty when none is.
    QString selectedSerial() const;

public Q_SLOTS:
    // Takes the brick selected in the table.
    void useSelected();
    // Takes the first brick heard.
    void useAny();

private:
    void refresh();
    void updateButtons();

    // The window may outlive the module it shows.
    QPointer<Ev3LegoModule> m_module;
    QLabel *m_choice;
    QLabel *m_empty;
    QTableWidget *m_table;
    QPushButton *m_useSelected;
    QPushButton *m_useAny;
};
