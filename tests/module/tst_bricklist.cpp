/*
 * Checks how a list of heard bricks becomes text. Each data row of the single test gives bricks
 * with fixed times and a fixed present; BrickList::recent() filters them, and BrickList::text()
 * turns its result into the string compared. Since a row brings both times, the expected ages do
 * not depend on when the test runs.
 */
#include "bricklist.h"

#include <QtTest>

// The bricks a module lists: which are recent, their ages, their order and
// the text a host reads.
class tst_BrickList : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void text_data();
    void text();
};

namespace {
// `at` is in milliseconds on the same scale as the `now` of the row, so an age is simply now - at.
Ev3Discovery::Brick heard(const char *name, const char *serial, const char *address, qint64 at)
{
    Ev3Discovery::Brick brick;
    brick.name = QString::fromUtf8(name);
    brick.serial = QString::fromLatin1(serial);
    brick.address = QHostAddress(QString::fromLatin1(address));
    brick.heardAt = at;
    return brick;
}
} // namespace

// Needed for the list as a test column; it must stand at file scope, ahead of the first addColumn
// or QFETCH naming the type.
Q_DECLARE_METATYPE(QList<Ev3Discovery::Brick>)

void tst_BrickList::text_data()
{
    QTest::addColumn<QList<Ev3Discovery::Brick>>("bricks");
    QTest::addColumn<qint64>("now");
    QTest::addColumn<QString>("text");

    const qint64 now = 100000;
    QTest::newRow("none") << QList<Ev3Discovery::Brick>() << now << QString();
    QTest::newRow("just heard") << QList<Ev3Discovery::Brick>{heard("EV3", "0016535D7E2D",
                                                                    "192.168.1.20", now)}
                                << now << "EV3\t0016535D7E2D\t192.168.1.20\t0";
    // 1999 ms reads as 1, not 2: the age is cut, not rounded.
    QTest::newRow("whole seconds, cut")
        << QList<Ev3Discovery::Brick>{heard("EV3", "0016535D7E2D", "10.0.0.5", now - 1999)} << now
        << "EV3\t0016535D7E2D\t10.0.0.5\t1";
    QTest::newRow("last moment of the 30 s")
        << QList<Ev3Discovery::Brick>{heard("EV3", "0016535D7E2D", "10.0.0.5", now - 29999)} << now
        << "EV3\t0016535D7E2D\t10.0.0.5\t29";
    // The limit itself is outside: 29999 ms is still listed as 29, 30000 ms is not.
    QTest::newRow("30 s ago: gone")
        << QList<Ev3Discovery::Brick>{heard("EV3", "0016535D7E2D", "10.0.0.5", now - 30000)} << now
        << QString();
    // Four bricks, three lines: the one of 40000 ms drops out. Newlines stand between lines, with
    // none at the end.
    QTest::newRow("by name, then serial, whatever order heard")
        << QList<Ev3Discovery::Brick>{heard("Zed", "000000000001", "10.0.0.1", now - 500),
                                      heard("Abe", "000000000003", "10.0.0.3", now - 4000),
                                      heard("Abe", "000000000002", "10.0.0.2", now - 40000),
                                      heard("Abe", "000000000000", "10.0.0.4", now)}
        << now
        << "Abe\t000000000000\t10.0.0.4\t0\nAbe\t000000000003\t10.0.0.3\t4\n"
           "Zed\t000000000001\t10.0.0.1\t0";
    // The literal is split after \x7f because the following d would otherwise count as a hex digit
    // of the escape.
    QTest::newRow("control characters are spaces")
        << QList<Ev3Discovery::Brick>{heard("a\tb\rc\x7f"
                                            "d",
                                            "12\t4", "10.0.0.1", now)}
        << now << "a b c d\t12 4\t10.0.0.1\t0";
    // An empty name keeps its field, so the line begins with a tab.
    QTest::newRow("no name") << QList<Ev3Discovery::Brick>{heard("", "0016535D7E2D", "10.0.0.1",
                                                                 now)}
                             << now << "\t0016535D7E2D\t10.0.0.1\t0";
}

void tst_BrickList::text()
{
    QFETCH(QList<Ev3Discovery::Brick>, bricks);
    QFETCH(qint64, now);
    QFETCH(QString, text);
    QCOMPARE(BrickList::text(BrickList::recent(bricks, now)), text);
}

QTEST_GUILESS_MAIN(tst_BrickList)
#include "tst_bricklist.moc"
