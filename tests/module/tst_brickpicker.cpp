#include "brickfixture.h"
#include "brickpicker.h"
#include "zucontrast.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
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
    void listsTheBricksAndTheOneInUse();
    void selectionOutlivesTheAgesTicking();
    void useThisBrickWritesBrick();
    void anyBrickWritesEmpty();
    void textIsReadable();

private:
    FakeBrick *brick = nullptr;
};

namespace {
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
int rowOf(QTableWidget *table, const QString &serial)
{
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, BrickPicker::SerialColumn)->text() == serial)
            return row;
    }
    return -1;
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
    QVERIFY(qobject_cast<BrickPicker *>(widget));
    QCOMPARE(widget->parentWidget(), &window);
}

void tst_BrickPicker::listsTheBricksAndTheOneInUse()
{
    ModuleUnderTest m;
    BrickPicker picker(m.module);
    picker.show();
    QCOMPARE(label(picker, "brickChoice")->text(), QStringLiteral("Takes: any brick"));
    QVERIFY(label(picker, "noBricks")->isVisibleTo(&picker));
    QVERIFY(!table(picker)->isVisibleTo(&picker));
    QVERIFY(!button(picker, "useBrick")->isEnabled());
    QVERIFY(!button(picker, "anyBrick")->isEnabled());

    const Beaconer other("00165300000B", "Bravo", "127.0.0.2");
    m.createComponent();
    brick->sendBeacon();
    QVERIFY(m.waitForState(Ev3::Connected));
    QVERIFY(other.sendAndWait(*m.module));

    QTableWidget *rows = table(picker);
    QVERIFY(rows->isVisibleTo(&picker));
    QVERIFY(!label(picker, "noBricks")->isVisibleTo(&picker));
    QCOMPARE(rows->rowCount(), 2);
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
             QStringLiteral("Takes: any brick (after a drop, only 0016535D7E2D again)"));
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
    QCOMPARE(picker.selectedSerial(), QStringLiteral("00165300000B"));
    QVERIFY(button(picker, "useBrick")->isEnabled());
}

void tst_BrickPicker::useThisBrickWritesBrick()
{
    ModuleUnderTest m;
    BrickPicker picker(m.module);
    const Beaconer other("00165300000B", "Bravo", "127.0.0.2");
    m.createComponent();
    brick->sendBeacon();
    QVERIFY(m.waitForState(Ev3::Connected));
    QVERIFY(other.sendAndWait(*m.module));
    QSignalSpy events(m.module->moduleComponent(), &ComponentBase::objectEvent);

    QTableWidget *rows = table(picker);
    rows->selectRow(rowOf(rows, QStringLiteral("00165300000B")));
    QTest::mouseClick(button(picker, "useBrick"), Qt::LeftButton);

    QCOMPARE(m.text("brick"), QStringLiteral("00165300000B"));
    QVERIFY(events.contains(QList<QVariant>{QStringLiteral("brick")}));
    QCOMPARE(label(picker, "brickChoice")->text(), QStringLiteral("Takes: 00165300000B"));
    // Acted on as a host's write: the brick in use is let go for the chosen one.
    QVERIFY(m.waitForState(Ev3::Searching));
    brick->sendBeacon();
    QVERIFY(other.sendAndWait(*m.module));
    QVERIFY(m.waitForState(Ev3::Connected));
    QTRY_COMPARE(brick->unlockRequest(), unlockRequestFor("00165300000B"));
    QTRY_COMPARE(
        rows->item(rowOf(rows, QStringLiteral("00165300000B")), BrickPicker::InUseColumn)->text(),
        QStringLiteral("in use"));
}

void tst_BrickPicker::anyBrickWritesEmpty()
{
    ModuleUnderTest m;
    BrickPicker picker(m.module);
    QVERIFY(m.writeBrick(QStringLiteral("Bravo")));
    QVERIFY(button(picker, "anyBrick")->isEnabled());
    QSignalSpy events(m.module->moduleComponent(), &ComponentBase::objectEvent);
    QTest::mouseClick(button(picker, "anyBrick"), Qt::LeftButton);
    QCOMPARE(m.text("brick"), QString());
    QCOMPARE(events.count(), 1);
    QCOMPARE(events.first(), QList<QVariant>{QStringLiteral("brick")});
    QCOMPARE(label(picker, "brickChoice")->text(), QStringLiteral("Takes: any brick"));
    QVERIFY(!button(picker, "anyBrick")->isEnabled());
}

void tst_BrickPicker::textIsReadable()
{
    ModuleUnderTest m;
    BrickPicker picker(m.module);
    picker.resize(560, 220);
    const Beaconer other("00165300000B", "Bravo", "127.0.0.2");
    m.createComponent();
    brick->sendBeacon();
    QVERIFY(m.waitForState(Ev3::Connected));
    QVERIFY(other.sendAndWait(*m.module));
    picker.show();

    for (const char *name : {"brickChoice", "noBricks"}) {
        const QPalette palette = label(picker, name)->palette();
        QVERIFY2(
            zuContrast::ratio(palette.color(QPalette::WindowText), palette.color(QPalette::Window))
                >= zuContrast::Minimum,
            name);
    }
    const QPalette rows = table(picker)->palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        QVERIFY(
            zuContrast::ratio(rows.color(group, QPalette::Text), rows.color(group, QPalette::Base))
            >= zuContrast::Minimum);
        QVERIFY(zuContrast::ratio(rows.color(group, QPalette::HighlightedText),
                                  rows.color(group, QPalette::Highlight))
                >= zuContrast::Minimum);
    }
    // A disabled button is exempt (and greyed on purpose); an enabled one is not.
    const QPalette buttons = button(picker, "useBrick")->palette();
    QVERIFY(zuContrast::ratio(buttons.color(QPalette::Active, QPalette::ButtonText),
                              buttons.color(QPalette::Active, QPalette::Button))
            >= zuContrast::Minimum);

    // For a person to look at, under a real display.
    const QString folder = qEnvironmentVariable("EV3_SCREENSHOT_DIR");
    if (!folder.isEmpty()) {
        table(picker)->selectRow(rowOf(table(picker), QStringLiteral("00165300000B")));
        QVERIFY(picker.grab().save(folder + QStringLiteral("/brickpicker.png")));
    }
}

QTEST_MAIN(tst_BrickPicker)
#include "tst_brickpicker.moc"
