/*
 * Pins down what a freshly built component shows the host, before it has a link or a module. Most
 * checks are table driven: a data function supplies a Factory per class, and the test calls it for
 * a new component and compares names, bound objects, flags and settings with the row. The motor
 * and the sound have values of their own and are built directly on the stack. Nothing is sent
 * here; the sound's first frame is only assembled and compared.
 */
#include "Ev3Sensor.h"
#include "Ev3Sound.h"
#include "ev3motor.h"

#include <QtTest>

#include <functional>
#include <memory>

// What the host sees of each component class: names, texts, objects and their
// flags, initial and meta values.
namespace {

using Factory = std::function<ComponentBase *()>;

// Wraps the construction of T in a Factory, so that a data row can name a class without building
// it. Each call returns a new object without a parent, which the caller has to delete; the tests
// put it in a unique_ptr at once.
template<typename T>
Factory factory()
{
    return [] {
        return new T;
    };
}

// These are sets of bits that are compared whole: 0x05 is bits 0 and 2, 0x03 is bits 0 and 1, and
// 0x0e is bits 1, 2 and 3. A missing bit fails the test just as an extra one does.
constexpr int input = 0x05;
constexpr int output = 0x03;
constexpr int setting = 0x0e;

} // namespace

// QtTest keeps the cells of a row by metatype, so addColumn and QFETCH need Factory declared as
// one. The macro specialises a Qt template and therefore has to stand outside the unnamed
// namespace.
Q_DECLARE_METATYPE(Factory)

class tst_CatalogueObjects : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void identityAndObjects_data();
    void identityAndObjects();
    void motorInitialValues();
    void sensorSettings_data();
    void sensorSettings();
    void sensorUnboundObjects_data();
    void sensorUnboundObjects();
    void soundInitialValues();
};

// The columns objects and flags run in parallel: entry i of one belongs to entry i of the other.
// Both are compared in the order in which the component lists its objects, so swapping two objects
// in a class breaks its row even if nothing else changed.
void tst_CatalogueObjects::identityAndObjects_data()
{
    QTest::addColumn<Factory>("make");
    QTest::addColumn<QByteArray>("className");
    QTest::addColumn<QByteArray>("superClass");
    QTest::addColumn<QString>("componentName");
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("flag");
    QTest::addColumn<QStringList>("objects");
    QTest::addColumn<QList<int>>("flags");

    QTest::newRow("motor") << factory<Ev3Motor>() << QByteArray("Ev3Motor")
                           << QByteArray("Ev3LegoComponent") << "Ev3MotorControl"
                           << QString::fromUtf8("Управление моторами EV3") << true
                           << QStringList{"inValue", "portA", "portB",
                                          "portC",   "portD", "enable_speed_control",
                                          "revers"}
                           << QList<int>{input,   setting, setting, setting,
                                         setting, setting, setting};
    QTest::newRow("distance") << factory<Ev3SensorDistance>() << QByteArray("Ev3SensorDistance")
                              << QByteArray("Ev3Sensor") << "Ev3DistanceSensor"
                              << QString::fromUtf8("Датчик EV3 определяющий расстояние") << false
                              << QStringList{"distance", "timeout", "port"}
                              << QList<int>{output, setting, setting};
    // Nine objects: the seven colour outputs come first, then the timeout and port settings, which
    // end the list of every sensor in this table.
    QTest::newRow("colour")
        << factory<Ev3SensorColor>() << QByteArray("Ev3SensorColor") << QByteArray("Ev3Sensor")
        << "Ev3ColorSensor"
        << QString::fromUtf8("Датчик EV3 определяет на какой цвет направлен. Распознает черный, "
                             "голубой, зеленый, желтый, красный, белый и оранжевый цвет")
        << false
        << QStringList{"colorBlack", "colorBlue",   "colorGreen", "colorYellow", "colorRed",
                       "colorWhite", "colorOrange", "timeout",    "port"}
        << QList<int>{output, output, output, output, output, output, output, setting, setting};
    QTest::newRow("button") << factory<Ev3SensorButton>() << QByteArray("Ev3SensorButton")
                            << QByteArray("Ev3Sensor") << "Ev3ButtonSensor"
                            << QString::fromUtf8("Регистрирует нажатие кнопки сенсора EV3") << false
                            << QStringList{"onPressButton", "timeout", "port"}
                            << QList<int>{output, setting, setting};
    QTest::newRow("press counter")
        << factory<Ev3SensorClickCounter>() << QByteArray("Ev3SensorClickCounter")
        << QByteArray("Ev3Sensor") << "Ev3ClickCounterSensor"
        << QString::fromUtf8(
               "Датчик EV3 считает количество нажатий на кнопку. Каждое нажатие прибавляет 1")
        << false << QStringList{"countClick", "timeout", "port"}
        << QList<int>{output, setting, setting};
    QTest::newRow("remote")
        << factory<Ev3SensorRemote>() << QByteArray("Ev3SensorRemote") << QByteArray("Ev3Sensor")
        << "Ev3RemoteSensor"
        << QString::fromUtf8("Датчик EV3 принимает инфракрасные сигналы удаленного управления")
        << false << QStringList{"button1", "button2", "button3", "button4", "timeout", "port"}
        << QList<int>{output, output, output, output, setting, setting};
    QTest::newRow("sound") << factory<Ev3Sound>() << QByteArray("Ev3Sound")
                           << QByteArray("Ev3LegoComponent") << "Ev3Sound"
                           << QString::fromUtf8(
                                  "Воспроизводит звук модулем EV3. Звук задается в Hz, также "
                                  "регулируется длительность")
                           << true << QStringList{"frequency", "volume", "duration"}
                           << QList<int>{input, setting, setting};
}

void tst_CatalogueObjects::identityAndObjects()
{
    QFETCH(Factory, make);
    QFETCH(QByteArray, className);
    QFETCH(QByteArray, superClass);
    QFETCH(QString, componentName);
    QFETCH(QString, description);
    QFETCH(bool, flag);
    QFETCH(QStringList, objects);
    QFETCH(QList<int>, flags);

    // The component has no parent, as checked below, so this pointer is its sole owner and frees
    // it even when a comparison returns early.
    std::unique_ptr<ComponentBase> component(make());
    QCOMPARE(QByteArray(component->metaObject()->className()), className);
    QCOMPARE(QByteArray(component->metaObject()->superClass()->className()), superClass);
    QVERIFY(qobject_cast<Ev3LegoComponent *>(component.get()));
    QCOMPARE(component->parent(), nullptr);
    QCOMPARE(qobject_cast<Ev3LegoComponent *>(component.get())->ev3, nullptr);

    QCOMPARE(component->name(), componentName);
    QCOMPARE(component->descriptionObject.value(), description);
    // The event counts tell how a value got there. The description arrives through one counted
    // change during construction, whereas the flag is in place with a count of 0, also for the
    // motor and the sound, where it is true.
    QCOMPARE(component->descriptionObject.eventCount(), 1u);
    QCOMPARE(component->flagObject.value(), flag);
    QCOMPARE(component->flagObject.eventCount(), 0u);

    QStringList names;
    QList<int> boundFlags;
    for (const ObjectBase *object : component->objects()) {
        names << object->name;
        boundFlags << object->flags;
        QVERIFY(object->isBound());
    }
    QCOMPARE(names, objects);
    QCOMPARE(boundFlags, flags);
}

void tst_CatalogueObjects::motorInitialValues()
{
    Ev3Motor motor;
    QCOMPARE(motor.inValue.value(), 0.0f);
    // The size is that of the raw bytes the host exchanges: four for a float, one for the bool
    // ports below.
    QCOMPARE(motor.inValue.valueSize, quint16(4));
    QCOMPARE(motor.portA.value(), true);
    QCOMPARE(motor.portB.value(), false);
    QCOMPARE(motor.portC.value(), false);
    QCOMPARE(motor.portD.value(), false);
    QCOMPARE(motor.enable_speed_control.value(), false);
    QCOMPARE(motor.revers.value(), false);
    QCOMPARE(motor.portA.valueSize, quint16(1));
    // Port A alone is on in a new motor, which gives bit 0 and so 0x01; a host that writes only
    // inValue therefore drives port A.
    QCOMPARE(int(motor.portMask()), 0x01);
    QCOMPARE(motor.power(), 0);
    // The motor itself announces no meta values.
    for (ObjectBase *object : motor.objects())
        for (auto selector : {ObjectBase::Min, ObjectBase::Max, ObjectBase::Default})
            QVERIFY(!object->testExtFlag(selector));
}

void tst_CatalogueObjects::sensorSettings_data()
{
    // The mode belongs to the sensor class and not to a setting. It does not identify the class by
    // itself: distance and button both use 0.
    QTest::addColumn<Factory>("make");
    QTest::addColumn<int>("mode");
    QTest::newRow("distance") << factory<Ev3SensorDistance>() << 0;
    QTest::newRow("colour") << factory<Ev3SensorColor>() << 2;
    QTest::newRow("button") << factory<Ev3SensorButton>() << 0;
    QTest::newRow("press counter") << factory<Ev3SensorClickCounter>() << 1;
    QTest::newRow("remote") << factory<Ev3SensorRemote>() << 3;
}

void tst_CatalogueObjects::sensorSettings()
{
    QFETCH(Factory, make);
    QFETCH(int, mode);

    // The static_cast holds only because every row makes a class derived from Ev3Sensor. A motor
    // or sound factory in this table would be undefined behaviour, not a failed check.
    std::unique_ptr<Ev3Sensor> sensor(static_cast<Ev3Sensor *>(make()));
    QCOMPARE(sensor->mode(), mode);
    QCOMPARE(sensor->timer(), nullptr);
    QCOMPARE(sensor->timeout.value(), 0);
    QCOMPARE(sensor->timeout.valueSize, quint16(4));
    QVERIFY(!sensor->timeout.testExtFlag(ObjectBase::Min));
    QVERIFY(!sensor->timeout.testExtFlag(ObjectBase::Max));
    QVERIFY(!sensor->timeout.testExtFlag(ObjectBase::Default));

    // The port starts at its announced default, 1, and its range is 1 to 4. The timeout above
    // announces neither limits nor a default, so its 0 is just the initial value.
    QCOMPARE(sensor->port.value(), 1);
    QVERIFY(sensor->port.testExtFlag(ObjectBase::Min));
    QVERIFY(sensor->port.testExtFlag(ObjectBase::Default));
    QVERIFY(sensor->port.testExtFlag(ObjectBase::Max));
    QCOMPARE(sensor->port.minValue, 1);
    QCOMPARE(sensor->port.defaultValue, 1);
    QCOMPARE(sensor->port.maxValue, 4);

    // onPressButton is a member of every sensor kind, also of those that do not offer it to the
    // host, so it can be read here for each row.
    QCOMPARE(sensor->onPressButton.value(), false);
    // Sensors leave the framework's flag object as it comes.
    QCOMPARE(sensor->flagObject.value(), ComponentBase().flagObject.value());
}

void tst_CatalogueObjects::sensorUnboundObjects_data()
{
    QTest::addColumn<Factory>("make");
    QTest::newRow("distance") << factory<Ev3SensorDistance>();
    QTest::newRow("colour") << factory<Ev3SensorColor>();
    QTest::newRow("button") << factory<Ev3SensorButton>();
    QTest::newRow("press counter") << factory<Ev3SensorClickCounter>();
    QTest::newRow("remote") << factory<Ev3SensorRemote>();
}

void tst_CatalogueObjects::sensorUnboundObjects()
{
    QFETCH(Factory, make);

    // Every kind holds every object; only its own are bound, and only those
    // are in its object list.
    std::unique_ptr<Ev3Sensor> sensor(static_cast<Ev3Sensor *>(make()));
    // The list is written out by hand because an unbound object appears in no list of the
    // component. An object added to Ev3Sensor has to be added here as well, or its unbound state
    // goes unchecked.
    const QList<ObjectBase *> all{
        &sensor->measurement,   &sensor->colorBlack, &sensor->colorBlue,  &sensor->colorGreen,
        &sensor->colorYellow,   &sensor->colorRed,   &sensor->colorWhite, &sensor->colorOrange,
        &sensor->button1,       &sensor->button2,    &sensor->button3,    &sensor->button4,
        &sensor->onPressButton, &sensor->timeout,    &sensor->port,
    };
    int bound = 0;
    for (ObjectBase *object : all) {
        // This works both ways: a bound object missing from the component's list fails, and so
        // does a listed one that was never bound.
        QCOMPARE(object->isBound(), sensor->objects().contains(object));
        if (object->isBound()) {
            QCOMPARE(object->component(), sensor.get());
            ++bound;
        } else {
            QVERIFY(object->name.isEmpty());
        }
    }
    // The objects found bound must account for the whole object list: nine of the fifteen for the
    // colour sensor, three for the distance sensor. A listed object that is left out of the list
    // above would make the two numbers differ.
    QCOMPARE(bound, sensor->objects().size());
}

void tst_CatalogueObjects::soundInitialValues()
{
    Ev3Sound sound;
    QCOMPARE(sound.frequency.value(), 0.0f);
    // Unlike frequency and duration, volume announces a range, 0 to 100, and its initial value
    // equals the announced default of 50.
    QCOMPARE(sound.volume.value(), 50.0f);
    QCOMPARE(sound.duration.value(), 30.0f);

    QVERIFY(!sound.frequency.testExtFlag(ObjectBase::Min));
    QVERIFY(!sound.frequency.testExtFlag(ObjectBase::Max));
    QVERIFY(!sound.frequency.testExtFlag(ObjectBase::Default));
    QVERIFY(sound.volume.testExtFlag(ObjectBase::Min));
    QVERIFY(sound.volume.testExtFlag(ObjectBase::Default));
    QVERIFY(sound.volume.testExtFlag(ObjectBase::Max));
    QCOMPARE(sound.volume.minValue, 0.0f);
    QCOMPARE(sound.volume.defaultValue, 50.0f);
    QCOMPARE(sound.volume.maxValue, 100.0f);
    QVERIFY(!sound.duration.testExtFlag(ObjectBase::Min));
    QVERIFY(!sound.duration.testExtFlag(ObjectBase::Max));
    QVERIFY(!sound.duration.testExtFlag(ObjectBase::Default));

    // The frame the first tone goes out with; the counter is written at send.
    QByteArray frame = sound.toneFrame();
    QCOMPARE(frame.size(), 17);
    // Bytes 2 and 3 hold the message counter, which is not settled before the frame is sent.
    // Taking them out leaves 15 of the 17 bytes to compare.
    frame.remove(2, 2);
    // The first two bytes are the length, low byte first: 0x0F is 15, the 17 bytes of the frame
    // less the length field itself. Near the end, 0x32 is the volume of 50 and 1E 00 the duration
    // of 30. Between them stands E8 03, which is 1000, although the frequency object still reads
    // 0. Both sides go through toHex so that a failure prints readable bytes.
    QCOMPARE(frame.toHex(' '),
             QByteArray::fromHex("0F 00 80 00 00 94 01 81 32 82 E8 03 82 1E 00").toHex(' '));
}

QTEST_GUILESS_MAIN(tst_CatalogueObjects)
#include "tst_catalogue_objects.moc"
