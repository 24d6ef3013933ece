#include "ev3lograte.h"

#include <QTest>

// The rate at which a recurring trouble reaches the log, on a clock the test
// sets: each step is a time in ms, the trouble coming again then ("r" instead
// ends it), and what the log is to say.
class TestLogRate : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void steps_data();
    void steps();
};

void TestLogRate::steps_data()
{
    // Step "t": the trouble at time t; logged as "log" or "log+N" (N held
    // back before it), or "-" when held back. Step "r": it ended.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("said");

    QTest::newRow("once, then every second held back")
        << QStringList{"0", "1000", "2000", "59999"} << QStringList{"log", "-", "-", "-"};
    QTest::newRow("a minute on: logged with the count")
        << QStringList{"0", "1000", "2000", "60000", "61000"}
        << QStringList{"log", "-", "-", "log+2", "-"};
    QTest::newRow("once a minute, each with its own count")
        << QStringList{"0", "30000", "60000", "90000", "100000", "120000"}
        << QStringList{"log", "-", "log+1", "-", "-", "log+2"};
    QTest::newRow("the next after a long pause: logged, nothing held back")
        << QStringList{"0", "3600000"} << QStringList{"log", "log"};
    QTest::newRow("ended and come again: logged at once")
        << QStringList{"0", "1000", "r", "2000", "3000"} << QStringList{"log", "-", "", "log", "-"};
    QTest::newRow("a clock at zero and below")
        << QStringList{"-5000", "-4000", "55000"} << QStringList{"log", "-", "log+1"};
}

void TestLogRate::steps()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, said);
    Ev3LogRate rate;
    QStringList got;
    for (const QString &step : steps) {
        if (step == QLatin1String("r")) {
            rate.reset();
            got << QString();
            continue;
        }
        int heldBack = -1;
        if (!rate.admit(step.toLongLong(), &heldBack))
            got << QStringLiteral("-");
        else if (heldBack == 0)
            got << QStringLiteral("log");
        else
            got << QStringLiteral("log+%1").arg(heldBack);
    }
    QCOMPARE(got, said);
}

QTEST_GUILESS_MAIN(TestLogRate)
#include "tst_link_lograte.moc"
