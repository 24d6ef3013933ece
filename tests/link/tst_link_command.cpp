/*
 * Feeds short build steps to an Ev3Command and compares the resulting bytes with hand-written hex.
 * Each row carries a function that fills a fresh command and the byte string expected from it; a
 * single test slot runs them all. Nothing here needs a socket, a brick or an application object.
 */
#include "ev3command.h"

#include <QTest>

#include <functional>

using Build = std::function<void(Ev3Command &)>;
// std::function is unknown to Qt's type system; without this the build column could not be stored
// or fetched.
Q_DECLARE_METATYPE(Build)

// The byte-code builder.
class TestCommand : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void encodings_data();
    void encodings();
};

void TestCommand::encodings_data()
{
    QTest::addColumn<Build>("build");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("empty") << Build([](Ev3Command &) {}) << QByteArray();
    QTest::newRow("opcode") << Build([](Ev3Command &c) { c.addOpCode(Ev3Command::opOUTPUT_STOP); })
                            << QByteArray::fromHex("a3");
    // The C++ type of the argument picks the encoding, hence the casts: signed char gives 81 and
    // one byte, short 82 and two, int 83 and four, low byte first. So short(1000), which is
    // 0x03e8, becomes 82 e8 03.
    QTest::newRow("LC1 1") << Build([](Ev3Command &c) { c.addParameter((signed char)1); })
                           << QByteArray::fromHex("8101");
    QTest::newRow("LC1 -1") << Build([](Ev3Command &c) { c.addParameter((signed char)-1); })
                            << QByteArray::fromHex("81ff");
    QTest::newRow("LC1 -128") << Build([](Ev3Command &c) { c.addParameter((signed char)-128); })
                              << QByteArray::fromHex("8180");
    QTest::newRow("LC2 1000") << Build([](Ev3Command &c) { c.addParameter(short(1000)); })
                              << QByteArray::fromHex("82e803");
    QTest::newRow("LC2 -2") << Build([](Ev3Command &c) { c.addParameter(short(-2)); })
                            << QByteArray::fromHex("82feff");
    QTest::newRow("LC4 0x12345678") << Build([](Ev3Command &c) { c.addParameter(0x12345678); })
                                    << QByteArray::fromHex("8378563412");
    // The width follows the type, not the value: an int of -1 still takes four bytes.
    QTest::newRow("LC4 -1") << Build([](Ev3Command &c) { c.addParameter(-1); })
                            << QByteArray::fromHex("83ffffffff");
    QTest::newRow("tone 1000 Hz") << Build([](Ev3Command &c) {
        c.addOpCode(Ev3Command::opSOUND);
        c.addParameter(short(1000));
    }) << QByteArray::fromHex("9482e803");
    QTest::newRow("motor start, in call order") << Build([](Ev3Command &c) {
        c.addOpCode(Ev3Command::opOUTPUT_START);
        c.addParameter((signed char)0);
        c.addParameter((signed char)1);
    }) << QByteArray::fromHex("a681008101");
    // One tone is 4 bytes (opcode, prefix, two of value), so 20 of them make the 80.
    QByteArray tones;
    for (int i = 0; i < 20; ++i)
        tones += QByteArray::fromHex("9482e803");
    QTest::newRow("a long command, 80 bytes") << Build([](Ev3Command &c) {
        for (int i = 0; i < 20; ++i) {
            c.addOpCode(Ev3Command::opSOUND);
            c.addParameter(short(1000));
        }
    }) << tones;
    QTest::newRow("every opcode") << Build([](Ev3Command &c) {
        for (Ev3Command::OP op :
             {Ev3Command::opSOUND, Ev3Command::opINPUT_DEVICE, Ev3Command::opOUTPUT_STOP,
              Ev3Command::opOUTPUT_POWER, Ev3Command::opOUTPUT_SPEED, Ev3Command::opOUTPUT_START,
              Ev3Command::opOUTPUT_POLARITY})
            c.addOpCode(op);
    }) << QByteArray::fromHex("9499a3a4a5a6a7");
}

void TestCommand::encodings()
{
    QFETCH(Build, build);
    QFETCH(QByteArray, bytes);
    Ev3Command command;
    build(command);
    QCOMPARE(command.bytes().toHex(' '), bytes.toHex(' '));
}

QTEST_APPLESS_MAIN(TestCommand)
#include "tst_link_command.moc"
