// The programs' JSON-line child-process helper against small shell programs:
// how it cuts and parses what a program prints, that a wait wakes on the line
// it waits for (not on its timeout), and how a program is stopped.

#include "jsonlineprocess.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

namespace {

// A shell program; $1... are not used.
bool startShell(JsonLineProcess &program, const QString &script)
{
    return program.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
}

} // namespace

class tst_JsonLineProcess : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void linesAsPrinted();
    void waitWakesOnTheLine();
    void waitEndsWithTheProgram();
    void stop_data();
    void stop();
};

void tst_JsonLineProcess::linesAsPrinted()
{
    JsonLineProcess program;
    program.setKeepLines(true);
    QSignalSpy lines(&program, &JsonLineProcess::lineRead);
    QSignalSpy objects(&program, &JsonLineProcess::jsonLineRead);
    QSignalSpy finished(&program, &JsonLineProcess::finished);
    // A JSON line cut in two writes, the second only once we write a line;
    // a line that is not JSON; a last one without its newline.
    QVERIFY(startShell(program,
                       QStringLiteral("printf '{\"a\":1}\\nplain\\n{\"b\":'; read go; "
                                      "printf '2}\\n[3]\\n{\"c\":3}'")));
    QVERIFY(QTest::qWaitFor([&] { return lines.count() == 2; }, 5000));
    QCOMPARE(objects.count(), 1);
    program.writeLine(QByteArrayLiteral("go"));
    QVERIFY(finished.wait(5000));

    QStringList seen;
    for (const QList<QVariant> &line : qAsConst(lines))
        seen << QString::fromUtf8(line.at(0).toByteArray());
    QCOMPARE(seen, (QStringList{"{\"a\":1}", "plain", "{\"b\":2}", "[3]", "{\"c\":3}"}));
    // Only objects count as JSON lines: an array does not.
    QCOMPARE(objects.count(), 3);
    QCOMPARE(program.lines().size(), 3);
    QCOMPARE(program.lines().at(1).value(QStringLiteral("b")).toInt(), 2);
    QCOMPARE(program.lines().at(2).value(QStringLiteral("c")).toInt(), 3);
}

void tst_JsonLineProcess::waitWakesOnTheLine()
{
    JsonLineProcess program;
    program.setKeepLines(true);
    QVERIFY(startShell(program,
                       QStringLiteral("echo '{\"event\":\"start\"}'; read a; "
                                      "echo '{\"event\":\"step\",\"n\":1}'; read b")));
    const auto step = JsonLineProcess::matches(QStringLiteral("event"), QStringLiteral("step"),
                                               {{QStringLiteral("n"), 1}});
    QVERIFY(
        !program.waitFor(JsonLineProcess::matches(QStringLiteral("event"), QStringLiteral("start")))
             .isEmpty());
    program.writeLine(QByteArrayLiteral("next"));
    QElapsedTimer clock;
    clock.start();
    const QJsonObject found = program.waitFor(step, 20000);
    QCOMPARE(found.value(QStringLiteral("n")).toInt(), 1);
    // Woken by the line, long before the timeout.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));

    // The cursor has moved past it: not found again, until rewound.
    QVERIFY(program.waitFor(step, 50).isEmpty());
    QCOMPARE(program.cursor(), 2);
    program.rewind(0);
    QCOMPARE(program.waitFor(step, 0), found);
    QCOMPARE(program.cursor(), 2);
}

void tst_JsonLineProcess::waitEndsWithTheProgram()
{
    JsonLineProcess program;
    program.setKeepLines(true);
    QVERIFY(startShell(program, QStringLiteral("read a; echo '{\"event\":\"other\"}'")));
    program.writeLine(QByteArrayLiteral("end"));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(program
                .waitFor(JsonLineProcess::matches(QStringLiteral("event"), QStringLiteral("never")),
                         20000)
                .isEmpty());
    // The program's end ends the wait.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!program.isRunning());
    QCOMPARE(program.lines().size(), 1);
}

void tst_JsonLineProcess::stop_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QByteArray>("quitLine");
    QTest::addColumn<bool>("clean");

    QTest::newRow("quit line, exit 0")
        << QStringLiteral("read line; [ \"$line\" = quit ]") << QByteArray("quit") << true;
    QTest::newRow("quit line, exit 3")
        << QStringLiteral("read line; exit 3") << QByteArray("quit") << false;
    QTest::newRow("SIGTERM ends it") << QStringLiteral("exec cat") << QByteArray() << false;
    // Killed once the time is up.
    QTest::newRow("SIGTERM ignored")
        << QStringLiteral("trap '' TERM; read line; read line") << QByteArray() << false;
}

void tst_JsonLineProcess::stop()
{
    QFETCH(QString, script);
    QFETCH(QByteArray, quitLine);
    QFETCH(bool, clean);

    JsonLineProcess program;
    program.setQuitLine(quitLine);
    QVERIFY(startShell(program, script));
    QCOMPARE(program.stop(1000), clean);
    QVERIFY(!program.isRunning());
}

QTEST_GUILESS_MAIN(tst_JsonLineProcess)
#include "tst_jsonlineprocess.moc"
