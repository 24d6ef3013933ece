/*
 * Drives the picker widget together with a real module, an in-test brick that can be connected to,
 * and Beaconer objects that announce further bricks. Most tests build a ModuleUnderTest and a
 * BrickPicker on its module, create a component so that the module listens, send beacons, and then
 * read the picker's child widgets or click them. A pick is checked at both ends: in the module's
 * "brick" object and in what the picker shows afterwards. The waits run the event loop, since
 * module, brick and picker share one thread.
 */
#include "brickfixture.h"
#include "brickheader.h"
#include "brickpicker.h"
#include "zucontrast.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

using namespace bricktest;

// The window's part of the module: the bricks heard and the choice of one.
class tst_BrickPicker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void moduleGivesItsWindowThePicker();
    void choiceInWords_data();
    void choiceInWords();
    void listsTheBricksAndTheOneInUse();
    void selectionOutlivesTheAgesTicking();
    void useThisBrickWritesBrick();
    void useThisBrickOffForTheBrickInUse();
    void oneSerialFromTwoAddressesIsTwoRows();
    void anyBrickWritesEmpty();
    void pickedFromTheKeyboard_data();
    void pickedFromTheKeyboard();
    void foldsWhileThereIsNothingToChoose();
    void textIsReadable();

private:
    // Made anew by init() and deleted by cleanup(), so no connection or recorded request passes
    // from one test to the next.
    FakeBrick *brick = nullptr;
};

namespace {
// The table, buttons and labels are found by object name, so the names set in the picker are part
// of what these tests rely on. A name that matches nothing gives null, and the callers use the
// pointer at once.
QTableWidget *table(BrickPicker &picker)
{
    return picker.findChild<QTableWidget *>(QStringLiteral("bricks"));
}
QPushButton *button(BrickPicker &picker, const char *name)
{
    return picker.findChild<QPushButton *>(QLatin1String(name));
}
QLabel *label(BrickPicker &picker, const char *name)
{
    return picker.findChild<QLabel *>(QLatin1String(name));
}
// Gives the first row with this serial, or -1. An empty address matches any row; pass one when two
// rows can share a serial. Row numbers hold only until the next brick comes or goes, so the tests
// look them up after such a change.
int rowOf(QTableWidget *table, const QString &serial, const QString &address = QString())
{
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, BrickPicker::SerialColumn)->text() == serial
            && (address.isEmpty()
                || table->item(row, BrickPicker::AddressColumn)->text() == address))
            return row;
    }
    return -1;
}
// The module connected to the in-test brick, with another beaconing beside it.
bool connectBeside(ModuleUnderTest &m, FakeBrick &brick, const Beaconer &other)
{
    // The order matters. The component comes first because nothing listens before it; then the
    // in-test brick beacons alone, so that it is the first one heard and gets the connection. The
    // && sends the other beacon only once the module is connected, which leaves that brick listed
    // but not in use.
    m.createComponent();
    brick.sendBeacon();
    return m.waitForState(Ev3::Connected) && other.sendAndWait(*m.module);
}
} // namespace

void tst_BrickPicker::init()
{
    brick = new FakeBrick;
    QVERIFY(brick->start());
}

void tst_BrickPicker::cleanup()
{
    delete brick;
    brick = nullptr;
}

void tst_BrickPicker::moduleGivesItsWindowThePicker()
{
    ModuleUnderTest m;
    QWidget window;
    QWidget *widget = m.module->createModuleWidget(&window);
    auto *header = qobject_cast<BrickHeader *>(widget);
    // The cast gives null for another widget type, and QVERIFY then leaves the test before the
    // pointer is used.
    QVERIFY(header);
    QCOMPARE(widget->parentWidget(), &window);
    QVERIFY(header->picker());
    QVERIFY(header->isAncestorOf(header->picker()));
}

void tst_BrickPicker::choiceInWords_data()
{
    // `chosen` is what was asked for: a name, serial, address or nothing. `kept` is the serial of
    // the brick the module holds on to after taking the first one heard.
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<QString>("text");

    QTest::newRow("any") << QString() << QString()
                         << QStringLiteral("Takes the first brick whose beacon comes.");
    QTest::newRow("any, then kept")
        << QString() << QStringLiteral("00165300B012")
        << QStringLiteral("Took Lab3 (00165300B012), the first brick heard; after a drop it "
                          "takes only that brick again.");
    // Without an entry in the list there is no name to show, so the bare serial stands in for
    // "name (serial)".
    QTest::newRow("kept, not heard")
        << QString() << QStringLiteral("0016530000FF")
        << QStringLiteral("Took 0016530000FF, the first brick heard; after a drop it takes "
                          "only that brick again.");
    // Typed as 00165300a007, shown as 00165300A007: the case is ignored in matching, and the text
    // takes the spelling of the list.
    QTest::newRow("by serial, any case") << QStringLiteral("00165300a007") << QString()
                                         << QStringLiteral("Takes only Lab7 (00165300A007).");
    // Both values are set here. A choice goes before a kept brick, so the sentence is "Takes only"
    // and not "Took".
    QTest::newRow("by name") << QStringLiteral("Lab7") << QStringLiteral("00165300A007")
                             << QStringLiteral("Takes only Lab7 (00165300A007).");
    QTest::newRow("by address") << QStringLiteral("127.0.0.3") << QString()
                                << QStringLiteral("Takes only Lab7 (00165300A007).");
    QTest::newRow("a brick without a name") << QStringLiteral("0016530000AA") << QString()
                                            << QStringLiteral("Takes only 0016530000AA.");
    // No entry matches by name, serial or address, so the text quotes the request as it was
    // written, in curly quotes.
    QTest::newRow("not heard") << QStringLiteral("Lab9") << QString()
                               << QStringLiteral(
                                      "Takes only \u201cLab9\u201d, which is not heard now.");
}

void tst_BrickPicker::choiceInWords()
{
    QFETCH(QString, chosen);
    QFETCH(QString, kept);
    QFETCH(QString, text);
    // Each entry has a name, a serial and an address that differ from the others, so a row can
    // match by one of them alone. The last number of an entry has no part in the expected texts.
    const QList<BrickList::Entry> heard{
        {QStringLiteral("Lab3"), QStringLiteral("00165300B012"), QStringLiteral("127.0.0.2"), 1},
        {QStringLiteral("Lab7"), QStringLiteral("00165300A007"), QStringLiteral("127.0.0.3"), 0},
        {QString(), QStringLiteral("0016530000AA"), QStringLiteral("127.0.0.4"), 4},
    };
    // A static function of its three arguments: neither a module nor a widget is needed for the
    // wording.
    QCOMPARE(BrickPicker::choiceText(chosen, kept, heard), text);
}

void tst_BrickPicker::listsTheBricksAndTheOneInUse()
{
    ModuleUnderTest m;
    BrickPicker picker(m.module);
    picker.show();
    QCOMPARE(label(picker, "brickChoice")->text(),
             QStringLiteral("Takes the first brick whose beacon comes."));
    // Nothing listens before the first component.
    QVERIFY(label(picker, "noBricks")->isVisibleTo(&picker));
    QVERIFY(label(picker, "noBricks")->text().startsWith(QLatin1String("Not listening")));
    // isVisibleTo() tells whether the child itself is hidden within the picker, whatever the state
    // of the window around it.
    QVERIFY(!table(picker)->isVisibleTo(&picker));
    QVERIFY(!button(picker, "useBrick")->isEnabled());
    QVERIFY(!button(picker, "anyBrick")->isEnabled());

    const Beaconer other("00165300000B", "Bravo", "127.0.0.2");
    QVERIFY(connectBeside(m, *brick, other));

    QTableWidget *rows = table(picker);
    QVERIFY(rows->isVisibleTo(&picker));
    QVERIFY(!label(picker, "noBricks")->isVisibleTo(&picker));
    QCOMPARE(rows->rowCount(), 2);
    // Rows are found by serial, as the test does not depend on the order in which the table shows
    // them.
    const int used = rowOf(rows, QStringLiteral("0016535D7E2D"));
    const int free = rowOf(rows, QStringLiteral("00165300000B"));
    QVERIFY(used >= 0 && free >= 0);
    QCOMPARE(rows->item(free, BrickPicker::NameColumn)->text(), QStringLiteral("Bravo"));
    QCOMPARE(rows->item(free, BrickPicker::AddressColumn)->text(), QStringLiteral("127.0.0.2"));
    QCOMPARE(rows->item(free, BrickPicker::AgeColumn)->text(), QStringLiteral("0 s ago"));
    QCOMPARE(rows->item(used, BrickPicker::InUseColumn)->text(), QStringLiteral("in use"));
    QCOMPARE(rows->item(free, BrickPicker::InUseColumn)->text(), QString());
    QVERIFY(rows->item(used, BrickPicker::NameColumn)->font().bold());
    // Kept to the brick it has, as the window says; "Any brick" lets go of it.
    QCOMPARE(label(picker, "brickChoice")->text(),
             QStringLiteral("Took EV3 (0016535D7E2D), the first brick heard; after a drop it "
                            "takes only that brick again."));
    QVERIFY(button(picker, "anyBrick")->isEnabled());

    // Away: nothing is in use.
    brick->abortClient();
    QVERIFY(m.waitForState(Ev3::Disconnected));
    QCOMPARE(
        rows->item(rowOf(rows, QStringLiteral("0016535D7E2D")), BrickPicker::InUseColumn)->text(),
        QString());
}

void tst_BrickPicker::selectionOutlivesTheAgesTicking()
{
    ModuleUnderTest m;
    BrickPicker picker(m.module);
    const Beaconer a("00165300000A", "Alpha", "127.0.0.2");
    const Beaconer b("00165300000B", "Bravo", "127.0.0.3");
    // A choice that matches neither beacon keeps the module from connecting. Both bricks stay
    // free, so "Use" can be enabled for either of them.
    m.module->chooseBrick(QStringLiteral("nobody"));
    m.createComponent();
    QVERIFY(a.sendAndWait(*m.module));
    QVERIFY(b.sendAndWait(*m.module));
    QTableWidget *rows = table(picker);
    rows->selectRow(rowOf(rows, QStringLiteral("00165300000B")));
    QCOMPARE(picker.selectedSerial(), QStringLiteral("00165300000B"));
    QVERIFY(button(picker, "useBrick")->isEnabled());

    // The table is filled anew when the ages go up; the selection stays.
    QTRY_COMPARE_WITH_TIMEOUT(rows->item(0, BrickPicker::AgeColumn)->text(),
                              QStringLiteral("1 s ago"), 3000);
    // The refill replaces the texts of the rows, so this shows that the selection is put back on
    // the same brick and the button follows it.
    QCOMPARE(picker.selectedSerial(), QStringLiteral("00165300000B"));
    QVERIFY(button(picker, "useBrick")->isEnabled());
}

void tst_BrickPicker::useThisBrickWritesBrick()
{
    ModuleUnderTest m;
    BrickPicker picker(m.module);
    const Beaconer other("00165300000B", "Bravo", "127.0.0.2");
    QVERIFY(connectBeside(m, *brick, other));
    // Set up after the connection is made, so the spy holds only what happens from the click on.
    QSignalSpy events(m.module->moduleComponent(), &ComponentBase::objectEvent);

    QTableWidget *rows = table(picker);
    rows->selectRow(rowOf(rows, QStringLiteral("00165300000B")));
    QTest::mouseClick(button(picker, "useBrick"), Qt::LeftButton);

    // The serial is written, not the name shown in the row; names can be shared by several bricks.
    QCOMPARE(m.text("brick"), QStringLiteral("00165300000B"));
    QVERIFY(events.contains(QList<QVariant>{QStringLiteral("brick")}));
    QCOMPARE(label(picker, "brickChoice")->text(),
             QStringLiteral("Takes only Bravo (00165300000B)."));
    // Acted on as a host's write: the brick in use is let go for the chosen one.
    QVERIFY(m.waitForState(Ev3::Searching));
    // The old brick beacons first and must be passed over. Were the choice ignored, this beacon
    // would win the connection and the unlock request below would carry the wrong serial.
    brick->sendBeacon();
    QVERIFY(other.sendAndWait(*m.module));
    QVERIFY(m.waitForState(Ev3::Connected));
    // The connection made on Bravo's beacon ends at the in-test brick too, so the serial in the
    // unlock request is what tells which beacon the module followed.
    QTRY_COMPARE(brick->unlockRequest(), unlockRequestFor("00165300000B"));
    QTRY_COMPARE(
        rows->item(rowOf(rows, QStringLiteral("00165300000B")), BrickPicker::InUseColumn)->text(),
        QStringLiteral("in use"));
}

void tst_BrickPicker::anyBrickWritesEmpty()
{
    ModuleUnderTest m;
    BrickPicker picker(m.module);
    // Written by name while no brick is heard: the button depends on there being a choice, not on
    // the chosen brick being present.
    QVERIFY(m.writeBrick(QStringLiteral("Bravo")));
    QVERIFY(button(picker, "anyBrick")->isEnabled());
    QSignalSpy events(m.module->moduleComponent(), &ComponentBase::objectEvent);
    QTest::mouseClick(button(picker, "anyBrick"), Qt::LeftButton);
    QCOMPARE(m.text("brick"), QString());
    // Exactly one event: the click writes the object once, with no second notice when the picker
    // updates itself.
    QCOMPARE(events.count(), 1);
    QCOMPARE(events.first(), QList<QVariant>{QStringLiteral("brick")});
    QCOMPARE(label(picker, "brickChoice")->text(),
             QStringLiteral("Takes the first brick whose beacon comes."));
    // With no choice and no kept brick there is nothing left to let go of, so the button goes off
    // by its own click.
    QVERIFY(!button(picker, "anyBrick")->isEnabled());
}

void tst_BrickPicker::useThisBrickOffForTheBrickInUse()
{
    ModuleUnderTest m;
    BrickPicker picker(m.module);
    const Beaconer other("00165300000B", "Bravo", "127.0.0.2");
    QVERIFY(connectBeside(m, *brick, other));
    QTableWidget *rows = table(picker);
    QPushButton *use = button(picker, "useBrick");

    rows->selectRow(rowOf(rows, QStringLiteral("0016535D7E2D")));
    QVERIFY(!use->isEnabled());
    rows->selectRow(rowOf(rows, QStringLiteral("00165300000B")));
    QVERIFY(use->isEnabled());
    // Selected while another is in use, then taken: off once it is in use.
    QTest::mouseClick(use, Qt::LeftButton);
    QVERIFY(m.waitForState(Ev3::Searching));
    // Only Bravo beacons this time, so the new connection can only be made for it.
    QVERIFY(other.sendAndWait(*m.module));
    QVERIFY(m.waitForState(Ev3::Connected));
    QTRY_COMPARE(m.module->brickInUse(), QStringLiteral("00165300000B"));
    // Nobody touched the selection since the click. The button therefore has to be worked out
    // again when the brick in use changes, not just when another row is selected.
    QCOMPARE(picker.selectedSerial(), QStringLiteral("00165300000B"));
    QVERIFY(!use->isEnabled());
}

// Another brick beacons the serial of the one in use: the rows differ only
// by address, and the one picked is named by it.
void tst_BrickPicker::oneSerialFromTwoAddressesIsTwoRows()
{
    ModuleUnderTest m;
    BrickPicker picker(m.module);
    const QString serial = QStringLiteral("0016535D7E2D");
    const Beaconer claimant("0016535D7E2D", "EV3", "127.0.0.2");
    QVERIFY(connectBeside(m, *brick, claimant));

    QTableWidget *rows = table(picker);
    QTRY_COMPARE(rows->rowCount(), 2);
    const int used = rowOf(rows, serial, QStringLiteral("127.0.0.1"));
    const int other = rowOf(rows, serial, QStringLiteral("127.0.0.2"));
    QVERIFY(used >= 0 && other >= 0);
    QCOMPARE(rows->item(used, BrickPicker::InUseColumn)->text(), QStringLiteral("in use"));
    QCOMPARE(rows->item(other, BrickPicker::InUseColumn)->text(), QString());
    // The mark and the bold name must compare the address as well, or both rows would look in use.
    QVERIFY(!rows->item(other, BrickPicker::NameColumn)->font().bold());

    QPushButton *use = button(picker, "useBrick");
    rows->selectRow(used);
    QVERIFY(!use->isEnabled());
    rows->selectRow(other);
    // Same serial as the brick in use, yet it can be picked: what turns the button off is serial
    // and address together.
    QVERIFY(use->isEnabled());
    // The selection is carried over by address too when the table is filled anew.
    QTRY_COMPARE_WITH_TIMEOUT(rows->item(other, BrickPicker::AgeColumn)->text(),
                              QStringLiteral("1 s ago"), 3000);
    // selectedSerial() could not tell the two rows apart, so the selected row itself is compared,
    // along with there being just one.
    QCOMPARE(rows->selectionModel()->selectedRows().size(), 1);
    QCOMPARE(rows->selectionModel()->selectedRows().first().row(), other);

    QTest::mouseClick(use, Qt::LeftButton);
    // The address is written here, where the other tests get a serial, because this serial would
    // name the brick in use just as well.
    QCOMPARE(m.text("brick"), QStringLiteral("127.0.0.2"));
}

void tst_BrickPicker::pickedFromTheKeyboard_data()
{
    QTest::addColumn<int>("key");
    // Return and Enter are two key codes in Qt, the second for the number pad, so each needs its
    // own row.
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Enter") << int(Qt::Key_Enter);
    QTest::newRow("Space") << int(Qt::Key_Space);
}

void tst_BrickPicker::pickedFromTheKeyboard()
{
    QFETCH(int, key);
    ModuleUnderTest m;
    // The picker between two other controls, as in the window.
    QWidget window;
    // The order of creation matters more than the layout: by default Qt's Tab order follows the
    // order in which widgets are made, so the picker has to be made between the two fields.
    auto *before = new QLineEdit(&window);
    // Owned by the window, which is declared after the module and so is destroyed first; the
    // picker never outlives the module it shows.
    auto *picker = new BrickPicker(m.module, &window);
    auto *after = new QLineEdit(&window);
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(before);
    layout->addWidget(picker);
    layout->addWidget(after);
    const Beaconer a("00165300000A", "Alpha", "127.0.0.2");
    const Beaconer b("00165300000B", "Bravo", "127.0.0.3");
    // Matches neither brick, so none is connected and the list stays open with two rows to move
    // between.
    m.module->chooseBrick(QStringLiteral("nobody"));
    m.createComponent();
    QVERIFY(a.sendAndWait(*m.module));
    QVERIFY(b.sendAndWait(*m.module));
    window.show();
    QApplication::setActiveWindow(&window);
    // Widgets get the keyboard focus only in an active window; without this wait hasFocus() would
    // stay false.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QVERIFY(picker->isOpen());
    QTableWidget *rows = table(*picker);

    // Tab by Tab from the first field: the list toggle, the list itself
    // with a row to show the focus on, then out of the list to the
    // buttons, never from cell to cell.
    before->setFocus();
    QTRY_VERIFY(before->hasFocus());
    QWidget *reached = nullptr;
    // Each Tab goes to whichever widget has the focus by then. The limit of six ends the loop if
    // the list is never reached, and the check after it then fails instead of the test hanging.
    for (int i = 0; i < 6 && !rows->hasFocus(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached = QApplication::focusWidget();
    }
    QVERIFY(rows->hasFocus());
    // Null if the loop made no step, so the list must have been reached by a Tab and not have had
    // the focus from the start.
    QCOMPARE(reached, static_cast<QWidget *>(rows));
    // Arriving by Tab alone must give a current row that is also selected; otherwise a keyboard
    // user would see no sign of the focus.
    QVERIFY(rows->currentRow() >= 0);
    QVERIFY(rows->selectionModel()->isRowSelected(rows->currentRow(), QModelIndex()));
    // A QTableWidget by default moves to the next cell on Tab, which would hold the focus inside
    // the list.
    QTest::keyClick(rows, Qt::Key_Tab);
    QVERIFY2(!rows->hasFocus(), "Tab stays in the table");
    QWidget *next = QApplication::focusWidget();
    QVERIFY(picker->isAncestorOf(next) || next == after);
    QVERIFY(next != rows);

    // Back in, down to Bravo, and the key picks it.
    QTest::keyClick(next, Qt::Key_Tab, Qt::ShiftModifier);
    QVERIFY(rows->hasFocus());
    const int bravo = rowOf(rows, QStringLiteral("00165300000B"));
    // The row that is current on return is not fixed, so there is a loop for each direction; at
    // most one of them has steps to make.
    while (rows->currentRow() < bravo)
        QTest::keyClick(rows, Qt::Key_Down);
    while (rows->currentRow() > bravo)
        QTest::keyClick(rows, Qt::Key_Up);
    QSignalSpy events(m.module->moduleComponent(), &ComponentBase::objectEvent);
    QTest::keyClick(rows, Qt::Key(key));
    QCOMPARE(m.text("brick"), QStringLiteral("00165300000B"));
    QVERIFY(events.contains(QList<QVariant>{QStringLiteral("brick")}));
    // The pick must not move the focus away, so that the arrow keys go on working in the list.
    QVERIFY(rows->hasFocus());
}

void tst_BrickPicker::foldsWhileThereIsNothingToChoose()
{
    ModuleUnderTest m;
    BrickPicker picker(m.module);
    picker.show();
    auto *toggle = picker.findChild<QToolButton *>(QStringLiteral("brickListToggle"));
    QVERIFY(toggle);
    // No brick in use: open.
    QVERIFY(picker.isOpen());
    // The table's parent is asked, not the table: with no brick heard the table is hidden even
    // while the list is open.
    QVERIFY(table(picker)->parentWidget()->isVisible());

    // The one brick heard is in use: folded, the line stays.
    m.createComponent();
    brick->sendBeacon();
    QVERIFY(m.waitForState(Ev3::Connected));
    // Folding may come a little after the state change, so it is waited for.
    QTRY_VERIFY(!picker.isOpen());
    QVERIFY(!table(picker)->isVisible());
    QVERIFY(label(picker, "brickChoice")->isVisible());
    QCOMPARE(toggle->text(), QStringLiteral("Bricks heard: 1"));

    // A person opens it: it stays open while nothing changes.
    QTest::mouseClick(toggle, Qt::LeftButton);
    QVERIFY(picker.isOpen());
    // Reaching "1 s ago" proves that the table was updated after the click. Folding must follow a
    // change in what there is to choose, not each update, or the list would shut under the
    // person's hand.
    QTRY_COMPARE_WITH_TIMEOUT(table(picker)->item(0, BrickPicker::AgeColumn)->text(),
                              QStringLiteral("1 s ago"), 3000);
    QVERIFY(picker.isOpen());
    // Closed by hand again, so that the opening further down can come only from the second brick.
    QTest::mouseClick(toggle, Qt::LeftButton);
    QVERIFY(!picker.isOpen());

    // A second brick heard: a choice to make, open.
    const Beaconer other("00165300000B", "Bravo", "127.0.0.2");
    QVERIFY(other.sendAndWait(*m.module));
    QTRY_VERIFY(picker.isOpen());
    QCOMPARE(toggle->text(), QStringLiteral("Bricks heard: 2"));
}

void tst_BrickPicker::textIsReadable()
{
    ModuleUnderTest m;
    BrickPicker picker(m.module);
    picker.resize(560, 220);
    const Beaconer other("00165300000B", "Bravo", "127.0.0.2");
    QVERIFY(connectBeside(m, *brick, other));
    picker.show();

    for (const char *name : {"brickChoice", "noBricks"}) {
        const QPalette palette = label(picker, name)->palette();
        QVERIFY2(
            zuContrast::ratio(palette.color(QPalette::WindowText), palette.color(QPalette::Window))
                >= zuContrast::Minimum,
            name);
    }
    const QPalette rows = table(picker)->palette();
    // The inactive colours are checked as well, because a style may draw the selection differently
    // once the window loses the focus.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        QVERIFY(
            zuContrast::ratio(rows.color(group, QPalette::Text), rows.color(group, QPalette::Base))
            >= zuContrast::Minimum);
        // The selected row's small digits with a margin: 7:1.
        QVERIFY(zuContrast::ratio(rows.color(group, QPalette::HighlightedText),
                                  rows.color(group, QPalette::Highlight))
                >= 7.0);
    }
    // A disabled button is exempt (and greyed on purpose); an enabled one is not.
    const QPalette buttons = button(picker, "useBrick")->palette();
    // The Active colours are asked for by group, so the result does not depend on whether the
    // button happens to be enabled now.
    QVERIFY(zuContrast::ratio(buttons.color(QPalette::Active, QPalette::ButtonText),
                              buttons.color(QPalette::Active, QPalette::Button))
            >= zuContrast::Minimum);

    // For a person to look at, under a real display.
    const QString folder = qEnvironmentVariable("EV3_SCREENSHOT_DIR");
    // An unset variable reads as empty and skips the picture. When it is set the folder must exist
    // already, since a failed save fails the test.
    if (!folder.isEmpty()) {
        table(picker)->selectRow(rowOf(table(picker), QStringLiteral("00165300000B")));
        QVERIFY(picker.grab().save(folder + QStringLiteral("/brickpicker.png")));
    }
}

// Widgets need a QApplication, which this macro creates.
QTEST_MAIN(tst_BrickPicker)
#include "tst_brickpicker.moc"
