// The names of the devices the brick reports on its ports, as the module's
// ports object and a sensor's warning say them.

#include "ev3devices.h"

#include <QtTest>

class tst_LinkDevices : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void names_data();
    void names();
};

// Qt Test pairs this with names() by the _data suffix and runs names() once per row, so the two
// must be renamed together. The row title is the type number, which a failure report then shows.
void tst_LinkDevices::names_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("seen"); // on an input port, in a sentence

    QTest::newRow("16") << 16 << "touch"
                        << "a touch sensor";
    QTest::newRow("29") << 29 << "colour"
                        << "a colour sensor";
    QTest::newRow("30") << 30 << "ultrasonic"
                        << "an ultrasonic sensor";
    QTest::newRow("32") << 32 << "gyro"
                        << "a gyro sensor";
    QTest::newRow("33") << 33 << "infrared"
                        << "an infrared sensor";
    QTest::newRow("7") << 7 << "large motor"
                       << "a large motor";
    QTest::newRow("8") << 8 << "medium motor"
                       << "a medium motor";
    QTest::newRow("1") << 1 << "NXT touch"
                       << "an NXT touch sensor";
    QTest::newRow("5") << 5 << "NXT ultrasonic"
                       << "an NXT ultrasonic sensor";
    // The two texts differ in more than an article here: 126 is "none" as a name but "no sensor"
    // in a sentence.
    QTest::newRow("126") << 126 << "none"
                         << "no sensor";
    QTest::newRow("125") << 125 << "unknown"
                         << "an unknown device";
    QTest::newRow("127") << 127 << "port error"
                         << "a port error";
    // A number without a name falls back to the number itself: 42 gives "type 42" and "a device of
    // type 42". Zero takes the same path.
    QTest::newRow("42, no name") << 42 << "type 42"
                                 << "a device of type 42";
    QTest::newRow("0") << 0 << "type 0"
                       << "a device of type 0";
}

void tst_LinkDevices::names()
{
    // QFETCH finds a column by the variable's name and type, so these must match the addColumn
    // calls above.
    QFETCH(int, type);
    QFETCH(QString, name);
    QFETCH(QString, seen);
    QCOMPARE(Ev3Device::name(type), name);
    QCOMPARE(Ev3Device::seenOnInput(type), seen);
}

QTEST_GUILESS_MAIN(tst_LinkDevices)
#include "tst_link_devices.moc"
