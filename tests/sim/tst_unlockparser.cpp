/*
 * Feeds the unlock parser whole buffers and checks its verdict: wait for more, accept, or reject
 * with a reason. The data function supplies each row's mode, buffer and expected outcome; the test
 * function builds a new parser per row and judges the buffer once. An unfinished request may fill
 * MaxRequestSize bytes but not one more, while a finished one is accepted even with a tail far
 * beyond that limit.
 */
#include "unlockparser.h"

#include <QtTest>

// The simulator's unlock parser on its own: what it waits for, and where
// waiting ends.
class TestUnlockParser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void waitsOnlyWithinTheLimit_data();
    void waitsOnlyWithinTheLimit();
};

using Verdict = UnlockParser::Verdict;
// Lets the enum travel in a QTest data column, which stores its values by metatype.
Q_DECLARE_METATYPE(Verdict::Kind)

void TestUnlockParser::waitsOnlyWithinTheLimit_data()
{
    QTest::addColumn<bool>("strict");
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<Verdict::Kind>("kind");
    QTest::addColumn<QString>("reason");

    const int limit = UnlockParser::MaxRequestSize;
    const QByteArray start("GET /target?sn=0016535D7E2D VMTP1.0\r\nProtocol:");
    const auto padded = [](QByteArray bytes, int size, char fill) {
        // size is the length of the whole result: start has 46 bytes, so limit + 1 adds limit - 45
        // blanks.
        return bytes + QByteArray(size - bytes.size(), fill);
    };
    QTest::newRow("blanks after Protocol:, at the limit")
        << false << padded(start, limit, ' ') << Verdict::NeedMore << QString();
    QTest::newRow("blanks after Protocol:, past the limit")
        << false << padded(start, limit + 1, ' ') << Verdict::Reject
        << QStringLiteral("request too long");
    QTest::newRow("a megabyte of blanks after Protocol:")
        << false << padded(start, 1000000, ' ') << Verdict::Reject
        << QStringLiteral("request too long");
    QTest::newRow("a first line that never ends")
        << false << padded("GET /target?sn=", limit + 1, 'x') << Verdict::Reject
        << QStringLiteral("request too long");
    QTest::newRow("the request, then more than the limit of commands")
        << false << padded("GET /target?sn=0016535D7E2D VMTP1.0\nProtocol: EV3", 4 * limit, '\x01')
        << Verdict::Accept << QString();
    QTest::newRow("strict: the exact request, cut")
        << true << QByteArray("GET /target?sn=0016535D7E2D VMTP") << Verdict::NeedMore << QString();
}

void TestUnlockParser::waitsOnlyWithinTheLimit()
{
    QFETCH(bool, strict);
    QFETCH(QByteArray, buffer);
    QFETCH(Verdict::Kind, kind);
    QFETCH(QString, reason);
    const UnlockParser parser(QStringLiteral("0016535D7E2D"), strict);
    const Verdict verdict = parser.judge(buffer, false);
    QCOMPARE(verdict.kind, kind);
    QCOMPARE(verdict.reason, reason);
    // Rejecting uses up the whole buffer, fill included.
    if (kind == Verdict::Reject)
        QCOMPARE(verdict.consumed, buffer.size());
    // 36 bytes of first line with its newline, then 13 for "Protocol: EV3"; the \x01 fill is not
    // counted.
    if (kind == Verdict::Accept)
        QCOMPARE(verdict.consumed, 49);
}

QTEST_APPLESS_MAIN(TestUnlockParser)
#include "tst_unlockparser.moc"
