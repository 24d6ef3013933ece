/*
 * Checks the exact bytes Ev3Sound sends to the brick. Each test that plays a tone connects to an
 * in-test brick, writes settings to a sound component and compares what the brick received with a
 * frame built by tone(). Volume and duration only change the component's stored frame; a write to
 * the frequency patches it and sends it. takeReceived() also empties the buffer, so each check
 * sees only what arrived since the one before, and the order of these calls matters.
 */
#include "Ev3Sound.h"
#include "brickconnection.h"
#include "componenthost.h"

#include <QtTest>

#include <limits>

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();
const float notANumber = std::numeric_limits<float>::quiet_NaN();

// The tone frame as the brick receives it.
QByteArray tone(quint16 counter, quint8 volume, quint16 frequency, quint16 duration)
{
    // A frame of 17 bytes whose first two hold the length of the rest, 15, low byte first. The
    // fields patched below are the ones that vary; the other bytes are the same in every tone.
    QByteArray bytes = QByteArray::fromHex("0F 00 00 00 80 00 00 94 01 81 32 82 E8 03 82 1E 00");
    bytes[2] = char(counter & 0xFF);
    // Numbers of two bytes go low byte first: a frequency of 440 is 0x01B8 and becomes B8 01.
    bytes[3] = char(counter >> 8);
    bytes[10] = char(volume);
    bytes[12] = char(frequency & 0xFF);
    bytes[13] = char(frequency >> 8);
    bytes[15] = char(duration & 0xFF);
    bytes[16] = char(duration >> 8);
    return bytes;
}

} // namespace

// Every test makes its own connection and components, so counters, volumes and durations start
// afresh each time.
class tst_Sound : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void defaultToneBytes();
    void framePatching_data();
    void framePatching();
    void eachComponentItsOwnCounter();
    void sentWhateverTheLinkState();
    void noLinkNoTone();
    void destroyingSendsNothing();
    void liveWhileTheLinkIsUp();
    void stopToneEndsWhatWasPlayed();
};

void tst_Sound::defaultToneBytes()
{
    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    ComponentHost host(&link.ev3);
    Ev3Sound *sound = nullptr;
    // The third component gets id 3, which must show up as the counter bytes 03 00. With a single
    // component, a counter fixed at 1 would go unnoticed.
    for (int i = 0; i < 3; ++i)
        sound = host.create<Ev3Sound>();
    QVERIFY(sound);
    QCOMPARE(sound->componentId, quint16(3));

    QVERIFY(host.writeFloat(sound, QStringLiteral("frequency"), 440.0f));
    // Spelled out in full instead of built with tone(), so the helper and the component cannot
    // agree on the same mistake. Volume 0x32 is 50 and duration 0x1E is 30, the defaults the other
    // rows rely on.
    QCOMPARE(link.takeReceived().toHex(' '),
             QByteArray::fromHex("0F 00 03 00 80 00 00 94 01 81 32 82 B8 01 82 1E 00").toHex(' '));
}

// names and values run in parallel, one write per entry. The three numbers after them are the
// fields expected in the last tone, with 50 and 30 where volume and duration were not written.
void tst_Sound::framePatching_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QVector<float>>("values");
    QTest::addColumn<int>("volume");
    QTest::addColumn<int>("frequency");
    QTest::addColumn<int>("duration");

    // The last write of each row is the frequency that plays the tone.
    const QString f = QStringLiteral("frequency");
    const QString v = QStringLiteral("volume");
    const QString d = QStringLiteral("duration");
    QTest::newRow("volume and duration prepare")
        << QStringList{v, d, f} << QVector<float>{80, 500, 1000} << 0x50 << 1000 << 500;
    QTest::newRow("frequency 440.9") << QStringList{f} << QVector<float>{440.9f} << 50 << 440 << 30;
    QTest::newRow("volume 75.9") << QStringList{v, f} << QVector<float>{75.9f, 440} << 0x4B << 440
                                 << 30;
    // 100 goes first so that the following 0 is a real change of value. A frequency of 0 is sent
    // like any other.
    QTest::newRow("frequency 0") << QStringList{f, f} << QVector<float>{100, 0} << 50 << 0 << 30;
    // 300 is 0x12C and the field has one byte, so 0x2C, which is 44, remains. The value wraps and
    // is not limited to a maximum.
    QTest::newRow("volume 300 low byte")
        << QStringList{v, f} << QVector<float>{300, 440} << 0x2C << 440 << 30;
    QTest::newRow("volume -1 low byte")
        << QStringList{v, f} << QVector<float>{-1, 440} << 0xFF << 440 << 30;
    // 70000 is 65536 + 4464, so 4464 is what fits in the 16 bits.
    QTest::newRow("frequency 70000 low 16 bits")
        << QStringList{f} << QVector<float>{70000} << 50 << (70000 & 0xFFFF) << 30;
    QTest::newRow("frequency -1") << QStringList{f} << QVector<float>{-1} << 50 << 0xFFFF << 30;
    QTest::newRow("duration 70000.5 low 16 bits")
        << QStringList{d, f} << QVector<float>{70000.5f, 440} << 50 << 440 << (70000 & 0xFFFF);
    // The first tone goes out with 10, 200 and 30, the second with 10, 300 and 99: the volume
    // lasts across tones, and the new duration applies only from the second on.
    QTest::newRow("changes stay for later tones")
        << QStringList{v, f, d, f} << QVector<float>{10, 200, 99, 300} << 10 << 300 << 99;
    // Saturated at the int range before the low bits are taken.
    QTest::newRow("frequency 1e20")
        << QStringList{f} << QVector<float>{1e20f} << 50 << 0xFFFF << 30;
    // The lowest int is 0x80000000, whose low 16 bits are 0. The highest is 0x7FFFFFFF, which
    // gives the 0xFFFF of the rows for large positive values.
    QTest::newRow("frequency -1e20") << QStringList{f} << QVector<float>{-1e20f} << 50 << 0 << 30;
    QTest::newRow("frequency infinity")
        << QStringList{f} << QVector<float>{infinity} << 50 << 0xFFFF << 30;
    QTest::newRow("volume infinity")
        << QStringList{v, f} << QVector<float>{infinity, 440} << 0xFF << 440 << 30;
    QTest::newRow("volume -infinity")
        << QStringList{v, f} << QVector<float>{-infinity, 440} << 0x00 << 440 << 30;
    QTest::newRow("duration 1e20")
        << QStringList{d, f} << QVector<float>{1e20f, 440} << 50 << 440 << 0xFFFF;
    QTest::newRow("duration -1e20")
        << QStringList{d, f} << QVector<float>{-1e20f, 440} << 50 << 440 << 0;
    // A NaN leaves the frame as it is.
    QTest::newRow("volume NaN") << QStringList{v, v, f} << QVector<float>{70, notANumber, 440} << 70
                                << 440 << 30;
    QTest::newRow("duration NaN") << QStringList{d, d, f} << QVector<float>{40, notANumber, 440}
                                  << 50 << 440 << 40;
}

void tst_Sound::framePatching()
{
    QFETCH(QStringList, names);
    QFETCH(QVector<float>, values);
    QFETCH(int, volume);
    QFETCH(int, frequency);
    QFETCH(int, duration);

    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    ComponentHost host(&link.ev3);
    Ev3Sound *sound = host.create<Ev3Sound>();
    QVERIFY(sound);
    // Stops before the last write, whose frame is compared byte by byte after the loop. For the
    // earlier ones the size is enough: 17 bytes for a tone, or nothing.
    for (int i = 0; i < names.size() - 1; ++i) {
        QVERIFY(host.writeFloat(sound, names.at(i), values.at(i)));
        // Volume and duration only prepare; an earlier frequency plays its tone.
        const bool plays = names.at(i) == QLatin1String("frequency");
        QCOMPARE(link.takeReceived().size(), plays ? 17 : 0);
    }
    QVERIFY(host.writeFloat(sound, names.last(), values.last()));
    QCOMPARE(
        link.takeReceived().toHex(' '),
        tone(sound->componentId, quint8(volume), quint16(frequency), quint16(duration)).toHex(' '));
}

void tst_Sound::eachComponentItsOwnCounter()
{
    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    ComponentHost host(&link.ev3);
    Ev3Sound *first = host.create<Ev3Sound>();
    Ev3Sound *second = host.create<Ev3Sound>();
    QVERIFY(first && second);
    QVERIFY(first->componentId != second->componentId);

    // Only the second component's volume changes. The first must still play at 50, which shows
    // that the frame is not shared between them.
    QVERIFY(host.writeFloat(second, QStringLiteral("volume"), 20));
    QVERIFY(host.writeFloat(first, QStringLiteral("frequency"), 500));
    QVERIFY(host.writeFloat(second, QStringLiteral("frequency"), 500));
    QCOMPARE(link.takeReceived().toHex(' '),
             (tone(first->componentId, 50, 500, 30) + tone(second->componentId, 20, 500, 30))
                 .toHex(' '));

    // A frequency NaN plays nothing.
    QVERIFY(host.writeFloat(first, QStringLiteral("frequency"), notANumber));
    QCOMPARE(link.takeReceived(), QByteArray());
}

void tst_Sound::sentWhateverTheLinkState()
{
    // The tone goes to the link's raw send, which does not look at the state:
    // a tone asked for while the link is down is simply lost, and the next one
    // after the reconnection plays.
    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    ComponentHost host(&link.ev3);
    Ev3Sound *sound = host.create<Ev3Sound>();
    QVERIFY(link.drop());
    // The write itself succeeds although the tone cannot arrive: the value is stored whatever the
    // state of the link.
    QVERIFY(host.writeFloat(sound, QStringLiteral("frequency"), 262));
    QVERIFY2(link.connect(), link.failure().constData());
    QVERIFY(host.writeFloat(sound, QStringLiteral("frequency"), 330));
    // A tone kept from the time without a link would stand in front of this one and make the
    // comparison fail.
    QCOMPARE(link.takeReceived().toHex(' '), tone(sound->componentId, 50, 330, 30).toHex(' '));
}

void tst_Sound::noLinkNoTone()
{
    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    // Declared after the link, so it is destroyed first and its ev3 pointer never outlives the
    // object it points to. The id is set by hand because no host assigns one here.
    Ev3Sound sound;
    sound.componentId = 4;
    sound.onCreate();
    const QByteArray before = sound.toneFrame();
    *sound.frequency.valuePointer = 880;
    sound.objectChangeEvent(QStringLiteral("frequency"));
    // Without a link the frequency does not even reach the stored frame. It remains only in the
    // object's value, from which the later change event reads 880.
    QCOMPARE(sound.toneFrame(), before);

    // Attaching the link later does not replay the ignored tone.
    sound.ev3 = &link.ev3;
    QCOMPARE(link.takeReceived(), QByteArray());
    sound.objectChangeEvent(QStringLiteral("frequency"));
    QCOMPARE(link.takeReceived(), tone(4, 50, 880, 30));
}

void tst_Sound::destroyingSendsNothing()
{
    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    ComponentHost host(&link.ev3);
    Ev3Sound *sound = host.create<Ev3Sound>();
    QVERIFY(host.writeFloat(sound, QStringLiteral("frequency"), 440));
    // Throws away the tone just played, so that anything received afterwards was sent by the
    // destruction.
    link.takeReceived();
    QVERIFY(host.destroy(sound));
    QCOMPARE(link.takeReceived(), QByteArray());
}

void tst_Sound::liveWhileTheLinkIsUp()
{
    // A tone asked for while the brick is away is lost: a window shows the
    // component as stale then.
    BrickConnection link;
    // Only the brick is started and the link is not connected yet, so the component is created
    // while the link is down and must begin as not live.
    QVERIFY(link.brick.start());
    ComponentHost host(&link.ev3);
    Ev3Sound *sound = host.create<Ev3Sound>();
    QSignalSpy liveChanged(sound, &ComponentBase::liveChanged);
    QVERIFY(!sound->isLive());
    QVERIFY2(link.connect(), link.failure().constData());
    QVERIFY(sound->isLive());
    QVERIFY(link.drop());
    QVERIFY(!sound->isLive());
    QVERIFY2(link.connect(), link.failure().constData());
    QVERIFY(sound->isLive());
    // One signal for each real change: up, down and up again.
    QCOMPARE(liveChanged.count(), 3);
}

// opSOUND BREAK goes out once for the tones played since the last stop, and
// only where a brick can hear it.
void tst_Sound::stopToneEndsWhatWasPlayed()
{
    // The counter bytes are 00 00 here, not the component's id as in a tone. The length 07 00
    // counts the seven bytes after it.
    const QByteArray breakFrame = QByteArray::fromHex("07 00 00 00 80 00 00 94 00");
    BrickConnection link;
    QVERIFY2(link.connect(), link.failure().constData());
    ComponentHost host(&link.ev3);
    Ev3Sound *sound = host.create<Ev3Sound>();
    QVERIFY(sound);
    // stopTone() returns whether it sent a frame. Nothing has been played yet, so it sends none.
    QVERIFY(!sound->stopTone());
    QCOMPARE(link.takeReceived(), QByteArray());

    QVERIFY(host.writeFloat(sound, QStringLiteral("duration"), 5000));
    QVERIFY(host.writeFloat(sound, QStringLiteral("frequency"), 440));
    QVERIFY(host.writeFloat(sound, QStringLiteral("frequency"), 660));
    link.takeReceived();
    // Two tones were played, but a single stop frame answers for both, and the call after it has
    // nothing left to stop.
    QVERIFY(sound->stopTone());
    QCOMPARE(link.takeReceived().toHex(' '), breakFrame.toHex(' '));
    QVERIFY(!sound->stopTone());
    QCOMPARE(link.takeReceived(), QByteArray());

    // With the brick away there is nobody to tell, then or later.
    QVERIFY(host.writeFloat(sound, QStringLiteral("frequency"), 880));
    link.takeReceived();
    QVERIFY(link.drop());
    // The 880 tone did go out, yet with the link down the stop is refused, and the check after the
    // reconnection shows that it was not put aside for later.
    QVERIFY(!sound->stopTone());
    QVERIFY2(link.connect(), link.failure().constData());
    QCOMPARE(link.takeReceived(), QByteArray());
}

QTEST_GUILESS_MAIN(tst_Sound)
#include "tst_sound.moc"
