/*
 * Checks the conversion from float to int at the places where a plain cast would lose its meaning.
 * Fractions are cut towards zero, values beyond the int range end at the nearer limit, and NaN
 * gives an empty optional. Each row pairs one float with the result expected.
 */
#include "ev3conversions.h"

#include <QtTest>

#include <limits>

// Needed for std::optional<int> to serve as a column type in the test data.
Q_DECLARE_METATYPE(std::optional<int>)

class tst_Conversions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void truncatedToInt_data();
    void truncatedToInt();
};

void tst_Conversions::truncatedToInt_data()
{
    QTest::addColumn<float>("value");
    QTest::addColumn<std::optional<int>>("expected");

    constexpr int intMax = std::numeric_limits<int>::max();
    constexpr int intMin = std::numeric_limits<int>::min();
    constexpr float infinity = std::numeric_limits<float>::infinity();

    QTest::newRow("0") << 0.0f << std::optional<int>(0);
    QTest::newRow("-0") << -0.0f << std::optional<int>(0);
    QTest::newRow("0.9") << 0.9f << std::optional<int>(0);
    QTest::newRow("-0.9") << -0.9f << std::optional<int>(0);
    QTest::newRow("37.9") << 37.9f << std::optional<int>(37);
    QTest::newRow("-37.9") << -37.9f << std::optional<int>(-37);
    QTest::newRow("smallest subnormal")
        << std::numeric_limits<float>::denorm_min() << std::optional<int>(0);
    // Floats of this size are 128 apart, so 2^31 - 128 is the last one an int can hold. INT_MAX
    // itself has no float; it rounds up to 2^31, the next row.
    QTest::newRow("largest float below 2^31") << 2147483520.0f << std::optional<int>(2147483520);
    QTest::newRow("2^31") << 2147483648.0f << std::optional<int>(intMax);
    // -2^31 is exact in both types, so this result is a conversion and not yet a clamp. The next
    // float down is 256 lower and is clamped.
    QTest::newRow("-2^31") << -2147483648.0f << std::optional<int>(intMin);
    QTest::newRow("beyond -2^31") << -2147483904.0f << std::optional<int>(intMin);
    QTest::newRow("1e20") << 1e20f << std::optional<int>(intMax);
    QTest::newRow("-1e20") << -1e20f << std::optional<int>(intMin);
    QTest::newRow("float max") << std::numeric_limits<float>::max() << std::optional<int>(intMax);
    QTest::newRow("infinity") << infinity << std::optional<int>(intMax);
    QTest::newRow("-infinity") << -infinity << std::optional<int>(intMin);
    QTest::newRow("NaN") << std::numeric_limits<float>::quiet_NaN() << std::optional<int>();
    QTest::newRow("-NaN") << -std::numeric_limits<float>::quiet_NaN() << std::optional<int>();
}

void tst_Conversions::truncatedToInt()
{
    QFETCH(float, value);
    QFETCH(std::optional<int>, expected);
    // The leading :: is required, since inside the class the plain name means this test slot.
    const std::optional<int> result = ::truncatedToInt(value);
    // Compared first because reading an empty optional is undefined; on a mismatch QCOMPARE leaves
    // the function here.
    QCOMPARE(result.has_value(), expected.has_value());
    if (expected)
        QCOMPARE(*result, *expected);
}

QTEST_APPLESS_MAIN(tst_Conversions)
#include "tst_conversions.moc"
