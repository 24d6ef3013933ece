/*
 * Checks how each sensor kind turns a float reply into readings, and when its poll timer exists
 * and runs. A test fakes a reply by emitting readyResponse after onCreate(), then looks at the
 * sensor's objects: their values, event counts and forced events. Settings are changed by writing
 * the value and calling objectChangeEvent() directly, or through a ModuleBaseVRK as a host would.
 * The helpers at the top list the objects in a fixed order, so the expected lists in the data
 * tables line up with them. Each test builds its own sensors, so no state passes between tests.
 */
#include "Ev3Sensor.h"
#include "modulebasevrk.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <cmath>
#include <limits>
#include <memory>

// How replies become readings, and the poll timer's life; no link needed.
namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();
const float notANumber = std::numeric_limits<float>::quiet_NaN();

// The order matters: color_data() names the expected colour by its index in this list. Reply 1 is
// black at index 0 and reply 7 is orange at index 6, so the index is the truncated reply minus
// one.
QList<zuObject<bool> *> colors(Ev3Sensor &sensor)
{
    return {&sensor.colorBlack, &sensor.colorBlue,  &sensor.colorGreen, &sensor.colorYellow,
            &sensor.colorRed,   &sensor.colorWhite, &sensor.colorOrange};
}

// Button 1 comes first, as in the columns of remote_data(), where {0, 1, 0, 0} stands for button
// 2.
QList<zuObject<bool> *> buttons(Ev3Sensor &sensor)
{
    return {&sensor.button1, &sensor.button2, &sensor.button3, &sensor.button4};
}

// Takes a snapshot of the counters to compare with a later one. A value alone cannot show that an
// object was raised again without changing.
QList<quint32> eventCounts(const QList<zuObject<bool> *> &objects)
{
    QList<quint32> counts;
    for (const zuObject<bool> *object : objects)
        counts << object->eventCount();
    return counts;
}

QList<bool> values(const QList<zuObject<bool> *> &objects)
{
    QList<bool> result;
    for (const zuObject<bool> *object : objects)
        result << object->value();
    return result;
}

// SensorRemote has no case of its own and lands in the default branch, as would a kind that is not
// listed. A new kind needs its own case, or its rows would silently run against a remote.
std::unique_ptr<Ev3Sensor> makeSensor(int kind)
{
    switch (kind) {
    case Ev3Sensor::SensorDistance:
        return std::make_unique<Ev3SensorDistance>();
    case Ev3Sensor::SensorColor:
        return std::make_unique<Ev3SensorColor>();
    case Ev3Sensor::SensorButton:
        return std::make_unique<Ev3SensorButton>();
    case Ev3Sensor::SensorClickCounter:
        return std::make_unique<Ev3SensorClickCounter>();
    default:
        return std::make_unique<Ev3SensorRemote>();
    }
}

// The outputs the kind publishes to the host.
QList<ObjectBase *> outputs(const Ev3Sensor &sensor)
{
    QList<ObjectBase *> result;
    for (ObjectBase *object : sensor.objects()) {
        // An object counts as an output exactly when FlagSetting is clear in its flags, so a new
        // object without that flag joins the first-reading test by itself.
        if (!(object->flags & FlagSetting))
            result << object;
    }
    return result;
}

// Gives names in the order of the input, so the result can be compared with the names of outputs()
// and shows which objects were forced, not just how many.
QStringList forced(const QList<ObjectBase *> &objects)
{
    QStringList names;
    for (const ObjectBase *object : objects) {
        if (object->isEventForced())
            names << object->name;
    }
    return names;
}

// Stores the value and then reports the change by hand. This goes around the module's comparison
// with the old value, so the sensor is told even when the value stays the same, and it works on a
// sensor that has no module.
void setTimeout(Ev3Sensor &sensor, int value)
{
    *sensor.timeout.valuePointer = value;
    sensor.objectChangeEvent(QStringLiteral("timeout"));
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data is not a test itself: it fills
// the table of the slot with the same name without the ending, which then runs once per row.
class tst_SensorDecoding : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void onCreateResetsTheBooleans();
    void color_data();
    void color();
    void button_data();
    void button();
    void remote_data();
    void remote();
    void measurementStoredUnrounded_data();
    void measurementStoredUnrounded();
    void firstReadingTellsEveryOutput_data();
    void firstReadingTellsEveryOutput();
    void portChangeForgetsTheReading();
    void kindTakesItsDevices_data();
    void kindTakesItsDevices();
    void repliesTouchOnlyTheKindsObjects();
    void noDecodingBeforeOnCreate();
    void timeoutRestartsTheTimer();
    void timeoutBeforeOnCreate();
    void negativeTimeoutStopsPolling();
    void tickWithoutLinkSendsNothing();
    void onDestroyReleasesTheTimer();
    void timerDiesWithTheSensor();
};

void tst_SensorDecoding::onCreateResetsTheBooleans()
{
    // Every kind, bound or not: false, each with one event.
    Ev3SensorDistance sensor;
    // Seven colours and four buttons make the 11 entries expected below. Distance replies decode
    // into none of them, yet onCreate() resets them too.
    const QList<zuObject<bool> *> all = colors(sensor) + buttons(sensor);
    // Starting from true makes the reset visible: a boolean that onCreate() passed over would
    // still be true afterwards.
    for (zuObject<bool> *object : all)
        *object->valuePointer = true;
    sensor.onCreate();
    QCOMPARE(values(all), QList<bool>(QVector<bool>(11, false).toList()));
    QCOMPARE(eventCounts(all), QList<quint32>(QVector<quint32>(11, 1).toList()));
    sensor.onDestroy();
}

void tst_SensorDecoding::color_data()
{
    QTest::addColumn<float>("reply");
    QTest::addColumn<int>("color"); // index into black..orange, -1 for none

    QTest::newRow("1 black") << 1.0f << 0;
    QTest::newRow("2 blue") << 2.0f << 1;
    // The fraction is cut off, not rounded: 2.9 becomes 2, which is blue at index 1, where
    // rounding would give green.
    QTest::newRow("2.9 blue") << 2.9f << 1;
    QTest::newRow("3 green") << 3.0f << 2;
    QTest::newRow("4 yellow") << 4.0f << 3;
    QTest::newRow("5 red") << 5.0f << 4;
    QTest::newRow("6 white") << 6.0f << 5;
    QTest::newRow("7 orange") << 7.0f << 6;
    QTest::newRow("7.99 orange") << 7.99f << 6;
    QTest::newRow("0") << 0.0f << -1;
    // 0.99 truncates to 0, which is no colour, while 7.99 above still truncates to 7. The range
    // that gives a colour therefore runs from 1 up to, but not including, 8.
    QTest::newRow("0.99") << 0.99f << -1;
    QTest::newRow("8") << 8.0f << -1;
    QTest::newRow("-1") << -1.0f << -1;
    // Converting NaN, or a float beyond the range of int, to int is undefined in C++. These rows
    // fix the result such replies must have: no colour, as for any other number out of range.
    QTest::newRow("NaN") << notANumber << -1;
    QTest::newRow("infinity") << infinity << -1;
    QTest::newRow("-infinity") << -infinity << -1;
    QTest::newRow("1e20") << 1e20f << -1;
    QTest::newRow("-1e20") << -1e20f << -1;
}

void tst_SensorDecoding::color()
{
    QFETCH(float, reply);
    QFETCH(int, color);

    Ev3SensorColor sensor;
    sensor.onCreate();
    const QList<zuObject<bool> *> objects = colors(sensor);
    // A colour seen before is cleared by every reply.
    Q_EMIT sensor.readyResponse(6.0f);
    // Taken after the white reply, so the events of onCreate() and of the first reading stay out
    // of the count.
    const QList<quint32> before = eventCounts(objects);

    Q_EMIT sensor.readyResponse(reply);
    QList<bool> expected = QVector<bool>(7, false).toList();
    QList<quint32> events;
    for (int i = 0; i < 7; ++i) {
        if (i == color)
            expected[i] = true;
        // Each reply raises every colour once when it clears them, and the matching one a second
        // time when it sets it. Reply 3 adds 2 to green and 1 to the other six; reply 8 adds 1 to
        // all seven.
        events << before.at(i) + (i == color ? 2 : 1);
    }
    QCOMPARE(values(objects), expected);
    QCOMPARE(eventCounts(objects), events);
}

void tst_SensorDecoding::button_data()
{
    QTest::addColumn<float>("reply");
    QTest::addColumn<bool>("pressed");

    QTest::newRow("0") << 0.0f << false;
    // Negative zero compares equal to zero, so it also means released.
    QTest::newRow("-0") << -0.0f << false;
    // Whatever differs from zero is a press. 0.5 shows that the reply is not truncated to an
    // integer first, and NaN is a press because it compares unequal to zero.
    QTest::newRow("0.5") << 0.5f << true;
    QTest::newRow("1") << 1.0f << true;
    QTest::newRow("-1") << -1.0f << true;
    QTest::newRow("NaN") << notANumber << true;
    QTest::newRow("infinity") << infinity << true;
}

void tst_SensorDecoding::button()
{
    QFETCH(float, reply);
    QFETCH(bool, pressed);

    Ev3SensorButton sensor;
    sensor.onCreate();
    const quint32 before = sensor.onPressButton.eventCount();
    Q_EMIT sensor.readyResponse(reply);
    QCOMPARE(sensor.onPressButton.value(), pressed);
    // Each reply raises the event, changed or not.
    Q_EMIT sensor.readyResponse(reply);
    QCOMPARE(sensor.onPressButton.value(), pressed);
    QCOMPARE(sensor.onPressButton.eventCount(), before + 2);
}

// Each row sends its replies in order to one remote and gives the state of the four buttons at the
// end, together with how often each was raised on the way.
void tst_SensorDecoding::remote_data()
{
    QTest::addColumn<QVector<float>>("replies");
    QTest::addColumn<QList<bool>>("pressed");
    QTest::addColumn<QList<quint32>>("events"); // events raised by the replies

    using B = QList<bool>;
    using E = QList<quint32>;
    // Each button answers to two codes that lie 8 apart, such as 279 and 287 for button 1, and
    // both must set the same object.
    QTest::newRow("279 button 1") << QVector<float>{279} << B{1, 0, 0, 0} << E{1, 0, 0, 0};
    QTest::newRow("287 button 1") << QVector<float>{287} << B{1, 0, 0, 0} << E{1, 0, 0, 0};
    QTest::newRow("292 button 2") << QVector<float>{292} << B{0, 1, 0, 0} << E{0, 1, 0, 0};
    QTest::newRow("300 button 2") << QVector<float>{300} << B{0, 1, 0, 0} << E{0, 1, 0, 0};
    QTest::newRow("322 button 3") << QVector<float>{322} << B{0, 0, 1, 0} << E{0, 0, 1, 0};
    QTest::newRow("330 button 3") << QVector<float>{330} << B{0, 0, 1, 0} << E{0, 0, 1, 0};
    QTest::newRow("390 button 4") << QVector<float>{390} << B{0, 0, 0, 1} << E{0, 0, 0, 1};
    QTest::newRow("398 button 4") << QVector<float>{398} << B{0, 0, 0, 1} << E{0, 0, 0, 1};
    QTest::newRow("279.9 truncates") << QVector<float>{279.9f} << B{1, 0, 0, 0} << E{1, 0, 0, 0};
    QTest::newRow("pressing again raises again")
        << QVector<float>{279, 287} << B{1, 0, 0, 0} << E{2, 0, 0, 0};
    // A press does not release the other buttons, unlike a colour, which replaces the one before.
    // Presses add up until 262 or 270 arrives.
    QTest::newRow("others stay pressed")
        << QVector<float>{279, 292, 398} << B{1, 1, 0, 1} << E{1, 1, 0, 1};
    // A release tells the host about every button it let go of, and only those.
    QTest::newRow("270 releases") << QVector<float>{279, 292, 270} << B{0, 0, 0, 0}
                                  << E{2, 2, 0, 0};
    // Buttons 3 and 4 are raised once by 322 and 390 and once more when 262 lets go of them, hence
    // two events each. Buttons 1 and 2 were not pressed and stay at none.
    QTest::newRow("262 releases") << QVector<float>{322, 390, 262} << B{0, 0, 0, 0}
                                  << E{0, 0, 2, 2};
    QTest::newRow("release with nothing pressed")
        << QVector<float>{262} << B{0, 0, 0, 0} << E{0, 0, 0, 0};
    // The second 270 finds nothing pressed, so button 3 keeps its two events, one for the press
    // and one for the first release.
    QTest::newRow("release twice")
        << QVector<float>{330, 270, 270} << B{0, 0, 0, 0} << E{0, 0, 2, 0};
    // 263 and 278 lie right beside the codes 262 and 279, so a comparison that is off by one would
    // show here. -279 shows that the sign counts.
    QTest::newRow("unknown codes change nothing")
        << QVector<float>{279, 0, 263, 278, 1000, -279} << B{1, 0, 0, 0} << E{1, 0, 0, 0};
    QTest::newRow("NaN changes nothing")
        << QVector<float>{292, notANumber} << B{0, 1, 0, 0} << E{0, 1, 0, 0};
    QTest::newRow("infinity and 1e20 change nothing")
        << QVector<float>{390, infinity, -infinity, 1e20f, -1e20f} << B{0, 0, 0, 1}
        << E{0, 0, 0, 1};
}

void tst_SensorDecoding::remote()
{
    QFETCH(QVector<float>, replies);
    QFETCH(QList<bool>, pressed);
    QFETCH(QList<quint32>, events);

    Ev3SensorRemote sensor;
    sensor.onCreate();
    // The first reading tells every button (firstReadingTellsEveryOutput);
    // 0 is no code, and changes nothing.
    Q_EMIT sensor.readyResponse(0.0f);
    const QList<zuObject<bool> *> objects = buttons(sensor);
    const QList<quint32> before = eventCounts(objects);
    for (float reply : replies)
        Q_EMIT sensor.readyResponse(reply);
    QCOMPARE(values(objects), pressed);
    QList<quint32> raised;
    for (int i = 0; i < objects.size(); ++i)
        raised << objects.at(i)->eventCount() - before.at(i);
    QCOMPARE(raised, events);
}

void tst_SensorDecoding::measurementStoredUnrounded_data()
{
    QTest::addColumn<bool>("counter");
    QTest::addColumn<float>("reply");

    QTest::newRow("distance 12.345") << false << 12.345f;
    QTest::newRow("distance 255") << false << 255.0f;
    QTest::newRow("distance -0.25") << false << -0.25f;
    QTest::newRow("count 3.7") << true << 3.7f;
    QTest::newRow("count 1e20") << true << 1e20f;
    QTest::newRow("count 0") << true << 0.0f;
}

void tst_SensorDecoding::measurementStoredUnrounded()
{
    QFETCH(bool, counter);
    QFETCH(float, reply);

    std::unique_ptr<Ev3Sensor> sensor;
    if (counter)
        sensor = std::make_unique<Ev3SensorClickCounter>();
    else
        sensor = std::make_unique<Ev3SensorDistance>();
    sensor->onCreate();
    const quint32 before = sensor->measurement.eventCount();
    Q_EMIT sensor->readyResponse(reply);
    // QCOMPARE allows floats a tiny relative difference, far less than rounding would make: 3.7
    // stored as 4 fails here.
    QCOMPARE(sensor->measurement.value(), reply);
    // The count is the brick's: the same reply again leaves it as it is.
    Q_EMIT sensor->readyResponse(reply);
    QCOMPARE(sensor->measurement.value(), reply);
    QCOMPARE(sensor->measurement.eventCount(), before + 2);
}

void tst_SensorDecoding::firstReadingTellsEveryOutput_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<float>("reply"); // one that leaves every output as it was

    QTest::newRow("distance 0") << int(Ev3Sensor::SensorDistance) << 0.0f;
    QTest::newRow("colour: no colour") << int(Ev3Sensor::SensorColor) << 0.0f;
    QTest::newRow("button released") << int(Ev3Sensor::SensorButton) << 0.0f;
    QTest::newRow("no clicks") << int(Ev3Sensor::SensorClickCounter) << 0.0f;
    // Neither a press nor a release: it changes no button at all.
    QTest::newRow("remote: no code") << int(Ev3Sensor::SensorRemote) << 0.0f;
}

void tst_SensorDecoding::firstReadingTellsEveryOutput()
{
    QFETCH(int, kind);
    QFETCH(float, reply);

    // A host that was told 0 at the creation must still learn that 0 is now
    // a reading: every output's first event is forced past the comparison
    // with what the host was told.
    const std::unique_ptr<Ev3Sensor> sensor = makeSensor(kind);
    sensor->onCreate();
    QVERIFY(sensor->isAwaitingReading());
    const QList<ObjectBase *> all = outputs(*sensor);
    // onCreate() leaves events behind. Clearing them first means that whatever is found after the
    // reply comes from the reply.
    for (ObjectBase *object : all)
        object->clearEvent();
    QCOMPARE(forced(all), QStringList());

    Q_EMIT sensor->readyResponse(reply);
    QVERIFY(!sensor->isAwaitingReading());
    QStringList names;
    for (ObjectBase *object : all)
        names << object->name;
    // Without outputs both lists below would be empty and equal, and the test would pass without
    // checking anything.
    QVERIFY(!names.isEmpty());
    QCOMPARE(forced(all), names);
    // The forced mark stays until it is cleared, so it has to go here for the check after the
    // second reply to speak about that reply alone.
    for (ObjectBase *object : all) {
        QVERIFY2(object->hasEvent(), qPrintable(object->name));
        object->clearForcedEvent();
    }

    // Read now: the next reading is told only where it changes something.
    Q_EMIT sensor->readyResponse(reply);
    QCOMPARE(forced(all), QStringList());
    QVERIFY(!sensor->isAwaitingReading());
}

void tst_SensorDecoding::portChangeForgetsTheReading()
{
    Ev3SensorColor sensor;
    sensor.onCreate();
    Q_EMIT sensor.readyResponse(5.0f);
    QVERIFY(sensor.colorRed.value());
    QVERIFY(!sensor.isAwaitingReading());
    // The spy starts after the first reading, so the change that reading made to the awaiting
    // state is not counted and the port change is the first one it sees.
    QSignalSpy awaiting(&sensor, &ComponentBase::awaitingReadingChanged);
    const quint32 events = sensor.colorRed.eventCount();

    // Another port: what port 1 saw is not what port 2 sees. Back to the
    // first values, silently: there is no reading to tell.
    *sensor.port.valuePointer = 2;
    sensor.objectChangeEvent(QStringLiteral("port"));
    QVERIFY(sensor.isAwaitingReading());
    QCOMPARE(awaiting.count(), 1);
    QCOMPARE(values(colors(sensor)), QVector<bool>(7, false).toList());
    // Red went from true to false, yet its count is unchanged: the value was put back without
    // raising an event.
    QCOMPARE(sensor.colorRed.eventCount(), events);

    // The timeout decides nothing about what is read.
    setTimeout(sensor, 100);
    QCOMPARE(awaiting.count(), 1);

    // The first reading of port 2 is red again, and told as new.
    Q_EMIT sensor.readyResponse(5.0f);
    QVERIFY(!sensor.isAwaitingReading());
    QVERIFY(sensor.colorRed.value());
    // The seven colours are the outputs of this kind. All of them are forced again, although only
    // red differs from the values set at the port change.
    QCOMPARE(forced(outputs(sensor)).size(), 7);
}

// Pairs each kind with type numbers the brick may report. Touch devices serve two kinds, button
// and click counter, so a device number alone does not tell the kind.
void tst_SensorDecoding::kindTakesItsDevices_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("device"); // the brick's type number
    QTest::addColumn<bool>("fits");

    const int distance = Ev3Sensor::SensorDistance;
    const int colour = Ev3Sensor::SensorColor;
    const int button = Ev3Sensor::SensorButton;
    const int counter = Ev3Sensor::SensorClickCounter;
    const int remote = Ev3Sensor::SensorRemote;
    QTest::newRow("distance, ultrasonic") << distance << 30 << true;
    QTest::newRow("distance, NXT ultrasonic") << distance << 5 << true;
    QTest::newRow("distance, infrared: percent, not cm") << distance << 33 << false;
    QTest::newRow("distance, colour") << distance << 29 << false;
    QTest::newRow("distance, nothing") << distance << 126 << false;
    QTest::newRow("colour, colour") << colour << 29 << true;
    QTest::newRow("colour, NXT colour") << colour << 4 << false;
    QTest::newRow("colour, touch") << colour << 16 << false;
    QTest::newRow("button, touch") << button << 16 << true;
    QTest::newRow("button, NXT touch") << button << 1 << true;
    QTest::newRow("button, gyro") << button << 32 << false;
    QTest::newRow("counter, touch") << counter << 16 << true;
    QTest::newRow("counter, large motor") << counter << 7 << false;
    QTest::newRow("remote, infrared") << remote << 33 << true;
    QTest::newRow("remote, ultrasonic") << remote << 30 << false;
    QTest::newRow("remote, unknown") << remote << 125 << false;
    QTest::newRow("remote, port error") << remote << 127 << false;
}

void tst_SensorDecoding::kindTakesItsDevices()
{
    QFETCH(int, kind);
    QFETCH(int, device);
    QFETCH(bool, fits);
    // fits() is asked of a sensor that has had no onCreate(), so the answer must depend on the
    // kind alone and not on a link or a reading.
    QCOMPARE(makeSensor(kind)->fits(device), fits);
}

void tst_SensorDecoding::repliesTouchOnlyTheKindsObjects()
{
    Ev3SensorDistance distance;
    distance.onCreate();
    const QList<zuObject<bool> *> booleans
        = colors(distance) + buttons(distance) + QList<zuObject<bool> *>{&distance.onPressButton};
    const QList<quint32> before = eventCounts(booleans);
    // A colour sensor would take 2 as blue and a remote would take 279 as button 1. The distance
    // sensor must store both as plain numbers and raise none of the booleans.
    Q_EMIT distance.readyResponse(2.0f);
    Q_EMIT distance.readyResponse(279.0f);
    QCOMPARE(eventCounts(booleans), before);
    QCOMPARE(distance.measurement.value(), 279.0f);

    Ev3SensorColor color;
    color.onCreate();
    // The value is compared with what onCreate() left, not with a fixed number. The event count of
    // 0 further down also shows that onCreate() raises nothing on an object this kind does not
    // fill.
    const float measurement = color.measurement.value();
    Q_EMIT color.readyResponse(3.0f);
    QCOMPARE(color.measurement.value(), measurement);
    QCOMPARE(color.measurement.eventCount(), 0u);
    QCOMPARE(color.onPressButton.eventCount(), 0u);
}

void tst_SensorDecoding::noDecodingBeforeOnCreate()
{
    Ev3SensorButton sensor;
    // A reply of 1 would be a press once onCreate() has run. Before that it must change no value
    // and raise no event.
    Q_EMIT sensor.readyResponse(1.0f);
    QCOMPARE(sensor.onPressButton.value(), false);
    QCOMPARE(sensor.onPressButton.eventCount(), 0u);
}

void tst_SensorDecoding::timeoutRestartsTheTimer()
{
    // Through the host's path: only a differing value reaches the sensor.
    ModuleBaseVRK module(QStringLiteral("test"));
    module.declareComponent(new Ev3SensorColor);
    auto *sensor = static_cast<Ev3Sensor *>(
        module.createComponent(ComponentBase::classIdFor(Ev3SensorColor::staticMetaObject)));
    QVERIFY(sensor);
    QVERIFY(sensor->timer());
    QCOMPARE(sensor->timer()->interval(), 0);

    // Values travel as 32-bit integers with the low byte first: F4 01 00 00 is 0x01F4, which is
    // 500. The port below is written the same way, 02 00 00 00 for 2.
    const QByteArray fiveHundred = QByteArray::fromHex("F4010000");
    QVERIFY(module.writeObject(sensor->componentId, QStringLiteral("timeout"), fiveHundred));
    QCOMPARE(sensor->timer()->interval(), 500);

    // Another name leaves the timer alone.
    QVERIFY(module.writeObject(sensor->componentId, QStringLiteral("port"),
                               QByteArray::fromHex("02000000")));
    QCOMPARE(sensor->timer()->interval(), 500);
}

void tst_SensorDecoding::timeoutBeforeOnCreate()
{
    Ev3SensorDistance sensor;
    // There is no timer yet to take the interval, so the value just waits in the setting until
    // onCreate() makes the timer and applies it.
    setTimeout(sensor, 500);
    QCOMPARE(sensor.timer(), nullptr);
    sensor.onCreate();
    QCOMPARE(sensor.timer()->interval(), 500);
    sensor.onDestroy();
}

void tst_SensorDecoding::negativeTimeoutStopsPolling()
{
    Ev3SensorButton sensor;
    sensor.onCreate();
    setTimeout(sensor, -1);
    QVERIFY(!sensor.timer()->isActive());
    setTimeout(sensor, -1000);
    QVERIFY(!sensor.timer()->isActive());
    // A positive interval is put back first, so the 0 found after -5 comes from that change and
    // not from an earlier one.
    setTimeout(sensor, 250);
    QCOMPARE(sensor.timer()->interval(), 250);
    // The timer never holds a negative interval.
    setTimeout(sensor, -5);
    QCOMPARE(sensor.timer()->interval(), 0);
    QVERIFY(!sensor.timer()->isActive());
}

void tst_SensorDecoding::tickWithoutLinkSendsNothing()
{
    // Without a link there is nothing to ask, and the sensor does not wake
    // the event loop to find that out, whatever its period.
    for (int period : {0, 10}) {
        Ev3SensorClickCounter sensor;
        setTimeout(sensor, period);
        sensor.onCreate();
        QSignalSpy ticks(sensor.timer(), &QTimer::timeout);
        // wait() returns false when the signal does not come within 200 ms. That is time for many
        // ticks at either period, so a running timer would be noticed.
        QVERIFY(!ticks.wait(200));
        // Asking for a read by hand must not mark one as pending either: without a link no reply
        // would ever come to clear it.
        sensor.readSensor();
        QCOMPARE(sensor.ev3, nullptr);
        QVERIFY(!sensor.isReadPending());
        QVERIFY(sensor.isLive()); // no link attached: nothing says otherwise
    }
}

void tst_SensorDecoding::onDestroyReleasesTheTimer()
{
    Ev3SensorDistance sensor;
    sensor.onCreate();
    // A QPointer becomes null when its object is deleted, so the timer can still be watched after
    // the sensor has let go of it.
    QPointer<QTimer> timer = sensor.timer();
    QVERIFY(timer);
    sensor.onDestroy();
    QCOMPARE(sensor.timer(), nullptr);
    // The timer may be deleted at once or later from the event loop. Both are accepted here, as
    // long as it no longer runs; the next line lets the event loop turn until it is really gone.
    QVERIFY(timer.isNull() || !timer->isActive());
    QTRY_VERIFY(timer.isNull());
    // A later timeout change has no timer to start.
    setTimeout(sensor, 100);
    QCOMPARE(sensor.timer(), nullptr);
}

void tst_SensorDecoding::timerDiesWithTheSensor()
{
    // Destroyed without onDestroy(): the timer goes with it, so no tick can
    // reach freed memory.
    auto sensor = std::make_unique<Ev3SensorRemote>();
    sensor->onCreate();
    QPointer<QTimer> timer = sensor->timer();
    QVERIFY(timer);
    sensor.reset();
    // Checked before the event loop runs again, so a deletion put off until later would fail here.
    QVERIFY(timer.isNull());
    QCoreApplication::processEvents();

    // Also through the framework, which forgets onDestroy() here on purpose.
    ModuleBaseVRK module(QStringLiteral("test"));
    module.declareComponent(new Ev3SensorColor);
    ComponentBase *created
        = module.createComponent(ComponentBase::classIdFor(Ev3SensorColor::staticMetaObject));
    QVERIFY(created);
    QPointer<QTimer> moduleTimer = static_cast<Ev3Sensor *>(created)->timer();
    // The entry is taken out before the delete, so the module's map never holds a pointer to a
    // destroyed component.
    module.componentMap.remove(created->componentId);
    delete created;
    QVERIFY(moduleTimer.isNull());
    QCoreApplication::processEvents();
}

// The timers and deferred deletions need an event loop but no window, so a QCoreApplication is
// enough.
QTEST_GUILESS_MAIN(tst_SensorDecoding)
#include "tst_sensor_decoding.moc"
