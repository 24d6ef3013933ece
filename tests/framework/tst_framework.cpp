/*
 * Checks the component framework inside one process: object binding, events, prototypes and
 * factories, component ids, reads and writes by object name, teardown order, the JSON description
 * and the library's file name. Two small component classes are the subjects; what they do lands in
 * a global log and a global counter, which init() resets before each test function and data row.
 * Where a module takes part, the test first declares prototypes with it, then works through class
 * ids, component ids and object names. The module deletes its prototypes and the components it
 * created, while a component obtained by calling a factory directly is the test's to delete.
 */
#include "componentbase.h"
#include "modulebaseappvrk.h"
#include "modulebasevrk.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QSignalSpy>
#include <QtTest>

#include <cstring>

namespace {

// What the test components did, in order.
QStringList eventLog;
// Raised by the destructors of both component classes. OtherComponent writes nothing to eventLog,
// so its deletion shows only here.
int destructions = 0;

// The bytes of an int in the machine's own order, as writeObject() takes them and readObject()
// returns them. On a little-endian machine 250 becomes FA 00 00 00.
QByteArray intBytes(int value)
{
    QByteArray bytes(int(sizeof(int)), '\0');
    std::memcpy(bytes.data(), &value, sizeof(int));
    return bytes;
}

} // namespace

// Q_OBJECT matters here: the class id is derived from the class name in the meta object, and
// without the macro the inherited one would give ComponentBase's id. Renaming the class changes
// its id too, and with it the fixed value in classId().
class TestComponent : public ComponentBase
{
    Q_OBJECT

public:
    // The order of the bindObject() calls is the order in which objects() and the JSON list the
    // objects. The flags make level write-only and reading read-only for the module's callers,
    // while timeout goes both ways.
    TestComponent()
    {
        setName(QStringLiteral("TestControl"));
        descriptionObject.storage = QStringLiteral("A component for tests");
        level.name = QStringLiteral("level");
        level.flags = FlagInOut | FlagWritable;
        bindObject(level);
        reading.name = QStringLiteral("reading");
        reading.flags = FlagInOut | FlagReadable;
        bindObject(reading);
        timeout.name = QStringLiteral("timeout");
        timeout.flags = FlagReadable | FlagWritable | FlagSetting;
        bindObject(timeout);
    }
    ~TestComponent() override
    {
        // Prototypes pass through here as well, so a log taken while a module is deleted also
        // holds their entries.
        eventLog << QStringLiteral("delete %1").arg(componentId);
        ++destructions;
    }

    void onCreate() override { eventLog << QStringLiteral("onCreate %1").arg(componentId); }
    void onDestroy() override { eventLog << QStringLiteral("onDestroy %1").arg(componentId); }

    zuObject<int> level;
    zuObject<float> reading;
    zuObject<int> timeout;
    // Never passed to bindObject(), so it belongs to no component: setEvent() on it raises the
    // flag but has no component to signal through.
    zuObject<int> unbound;
};

// Binds no objects and logs nothing, which suits the tests that need a second class id, an empty
// object list or tens of thousands of instances.
class OtherComponent : public ComponentBase
{
    Q_OBJECT

public:
    OtherComponent() { setName(QStringLiteral("Other")); }
    ~OtherComponent() override { ++destructions; }
};

class tst_Framework : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void classId();
    void bindObject();
    void setEventAnnounces();
    void declareComponent();
    void factoryName_data();
    void factoryName();
    void createComponent();
    void createUnknownClass();
    void componentIds();
    void destroyComponent();
    void writeObject_data();
    void writeObject();
    void writeBuiltIns();
    void readObject();
    void moduleDestructor();
    void jsonConfig();
    void soname();
};

// Qt Test calls this before every test function and every data row, so no test sees the log or the
// count of the one before.
void tst_Framework::init()
{
    eventLog.clear();
    destructions = 0;
}

void tst_Framework::classId()
{
    TestComponent a;
    TestComponent b;
    OtherComponent c;
    ComponentBase plain;

    // The id belongs to the class, not the instance: a and b must agree, and both must match what
    // classIdFor() computes without an instance.
    QCOMPARE(a.classId(), ComponentBase::classIdFor(TestComponent::staticMetaObject));
    QCOMPARE(b.classId(), a.classId());
    QCOMPARE(c.classId(), ComponentBase::classIdFor(OtherComponent::staticMetaObject));
    QCOMPARE(plain.classId(), ComponentBase::classIdFor(ComponentBase::staticMetaObject));
    QVERIFY(a.classId() != 0);
    QVERIFY(a.classId() != c.classId());
    QVERIFY(a.classId() != plain.classId());
    QVERIFY(c.classId() != plain.classId());

    // The derivation hosts rely on (docs/host-protocol.md): the first four
    // bytes of the SHA-1 of the class name, big-endian. Fixed values, so that
    // a changed derivation cannot pass unnoticed: every host's stored class
    // ids would break with it.
    QCOMPARE(a.classId(), 0x673AEE43u); // SHA-1("TestComponent") = 673aee43 2e5c...
    QCOMPARE(c.classId(), 0x63A57763u); // SHA-1("OtherComponent") = 63a57763 1e6e...
    QCOMPARE(plain.classId(), 0xEAAB57CAu); // SHA-1("ComponentBase") = eaab57ca 9143...
}

void tst_Framework::bindObject()
{
    TestComponent component;
    QCOMPARE(component.objects(),
             (QList<ObjectBase *>{&component.level, &component.reading, &component.timeout}));
    QCOMPARE(component.object(QStringLiteral("reading")), &component.reading);
    // Lookup is case-sensitive, and object() finds bound objects only. The built-in name,
    // description and flag are left out of it, although writeObject() and readObject() reach them
    // by name.
    QCOMPARE(component.object(QStringLiteral("Reading")), nullptr);
    QCOMPARE(component.object(QStringLiteral("name")), nullptr);

    for (ObjectBase *object : component.objects()) {
        QCOMPARE(object->component(), &component);
        // Binding turns on the Value flag alone. Min stays off until set by hand, which
        // readObject() depends on to tell a missing minimum from one that is present.
        QVERIFY(object->testExtFlag(ObjectBase::Value));
        QVERIFY(!object->testExtFlag(ObjectBase::Min));
    }
    QVERIFY(!component.unbound.isBound());
    QVERIFY(!component.unbound.testExtFlag(ObjectBase::Value));

    QCOMPARE(component.nameObject.name, QStringLiteral("name"));
    QCOMPARE(component.descriptionObject.name, QStringLiteral("description"));
    QCOMPARE(component.flagObject.name, QStringLiteral("flag"));
    // 0 marks a component that no module has created; modules give out ids from 1.
    QCOMPARE(component.componentId, quint16(0));
}

void tst_Framework::setEventAnnounces()
{
    TestComponent component;
    QSignalSpy events(&component, &ComponentBase::objectEvent);

    *component.reading.valuePointer = 2.5f;
    component.reading.setEvent();
    // Setting an event that is still pending signals and counts again; the two calls are not
    // merged into one.
    component.reading.setEvent();
    QCOMPARE(events.count(), 2);
    QCOMPARE(events.at(0).at(0).toString(), QStringLiteral("reading"));
    QVERIFY(component.reading.hasEvent());
    QCOMPARE(component.reading.eventCount(), quint32(2));
    component.reading.clearEvent();
    QVERIFY(!component.reading.hasEvent());
    // clearEvent() lowers the flag only. The count keeps running, so a reader can still tell how
    // many events there have been.
    QCOMPARE(component.reading.eventCount(), quint32(2));

    component.unbound.setEvent();
    QCOMPARE(events.count(), 2);
    QVERIFY(component.unbound.hasEvent());
}

void tst_Framework::declareComponent()
{
    // On the heap, so that the module can be deleted midway and the prototypes' destruction
    // counted.
    auto *module = new ModuleBaseVRK(QStringLiteral("Test"));
    auto *first = new TestComponent;
    auto *other = new OtherComponent;
    auto *second = new TestComponent;
    module->declareComponent(first);
    module->declareComponent(other);
    module->declareComponent(second);

    const quint32 testId = first->classId();
    // prototypeIds keeps every declaration in order, repeats included, while the prototypes and
    // factories maps hold one entry per id. Three declarations of two classes thus give three ids
    // but two map entries, and the later TestComponent takes the first one's place.
    QCOMPARE(module->prototypeIds, (QList<quint32>{testId, other->classId(), testId}));
    QCOMPARE(module->prototypes.size(), 2);
    QCOMPARE(module->prototypes.value(testId), second);
    QCOMPARE(module->prototypes.value(other->classId()), other);
    QCOMPARE(module->factories.size(), 2);

    ComponentBase *made = module->factories.value(testId)(QString());
    QVERIFY(qobject_cast<TestComponent *>(made));
    delete made;
    // Deleting the factory's component has just raised the count; starting again from 0 leaves
    // only the three prototypes to be counted below.
    destructions = 0;

    // Every prototype goes with the module, also the one the repeated id replaced.
    delete module;
    QCOMPARE(destructions, 3);
}

void tst_Framework::factoryName_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("empty") << QString();
    QTest::newRow("given") << QStringLiteral("Left arm");
}

void tst_Framework::factoryName()
{
    QFETCH(QString, name);

    ModuleBaseVRK module(QStringLiteral("Test"));
    module.declareComponent(new TestComponent);
    const quint32 id = ComponentBase::classIdFor(TestComponent::staticMetaObject);
    ComponentBase *component = module.factories.value(id)(name);
    QVERIFY(component);

    QCOMPARE(component->nameObject.value(), name);
    // A given name arrives as an event on nameObject, counted once. An empty name sets nothing
    // off, so flag and count stay at rest.
    QCOMPARE(component->nameObject.hasEvent(), !name.isEmpty());
    QCOMPARE(component->nameObject.eventCount(), name.isEmpty() ? 0u : 1u);
    // The component's own name is its class's, whatever the instance is called.
    QCOMPARE(component->name(), QStringLiteral("TestControl"));
    delete component;
}

void tst_Framework::createComponent()
{
    ModuleBaseVRK module(QStringLiteral("Test"));
    module.declareComponent(new TestComponent);
    const quint32 classId = ComponentBase::classIdFor(TestComponent::staticMetaObject);

    QSignalSpy created(&module, &ModuleBaseVRK::componentCreated);
    connect(&module, &ModuleBaseVRK::componentCreated, this, [&module](quint16 id) {
        // Announced only once the map holds the component.
        ComponentBase *entry = module.componentMap.value(id);
        // The second number is the lambda's check, 1 if the map already holds the component under
        // its id, otherwise 0.
        eventLog << QStringLiteral("created %1 %2").arg(id).arg(entry && entry->componentId == id);
    });

    ComponentBase *one = module.createComponent(classId, QStringLiteral("one"));
    ComponentBase *two = module.createComponent(classId);
    QVERIFY(one && two);
    QCOMPARE(one->componentId, quint16(1));
    QCOMPARE(two->componentId, quint16(2));
    QCOMPARE(module.component(1), one);
    QCOMPARE(module.component(2), two);
    QCOMPARE(one->nameObject.value(), QStringLiteral("one"));
    QCOMPARE(created.count(), 2);
    // For each component the signal comes first and onCreate() after it, so a slot on
    // componentCreated sees the component before its onCreate() has run.
    QCOMPARE(eventLog, (QStringList{"created 1 1", "onCreate 1", "created 2 1", "onCreate 2"}));
    QCOMPARE(module.prototypes.size(), 1);
}

void tst_Framework::createUnknownClass()
{
    ModuleBaseVRK module(QStringLiteral("Test"));
    module.declareComponent(new TestComponent);
    QSignalSpy created(&module, &ModuleBaseVRK::componentCreated);

    // ignoreMessage() also demands the message: the test fails if the warning never comes.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("unknown class id"));
    QCOMPARE(module.createComponent(12345u), nullptr);
    QCOMPARE(created.count(), 0);
    QVERIFY(module.componentMap.isEmpty());
}

void tst_Framework::componentIds()
{
    // Ids run 1..65535, skip those in use and wrap; with all in use there is
    // no component at all.
    ModuleBaseVRK module(QStringLiteral("Test"));
    module.declareComponent(new OtherComponent);
    const quint32 classId = ComponentBase::classIdFor(OtherComponent::staticMetaObject);

    for (int i = 1; i <= 3; ++i)
        QCOMPARE(module.createComponent(classId)->componentId, quint16(i));
    QVERIFY(module.destroyComponent(2));
    // The search goes on from the last id given instead of taking the lowest free one: 2 is free,
    // yet the next component gets 4.
    QCOMPARE(module.createComponent(classId)->componentId, quint16(4));

    // The counter has to be wider than quint16, which could never pass 65535 and would loop
    // forever. In use afterwards are 1, 3, 4 and 5 to 65535, that is 3 + 65531 = 65534 ids.
    for (int i = 5; i <= 65535; ++i)
        QVERIFY(module.createComponent(classId));
    QCOMPARE(module.componentMap.size(), 65534);
    QVERIFY(!module.componentMap.contains(0));

    // Wraps past 65535 and 1, 2 is the free one.
    QCOMPARE(module.createComponent(classId)->componentId, quint16(2));

    destructions = 0;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no free component id"));
    QCOMPARE(module.createComponent(classId), nullptr);
    // The component is built before the id search fails, so it has to be deleted again or it would
    // leak; the count of 1 shows that.
    QCOMPARE(destructions, 1);
    QCOMPARE(module.componentMap.size(), 65535);

    // With every id taken, freeing one in the middle must be enough: the search walks on from 2
    // until it reaches 40000.
    QVERIFY(module.destroyComponent(40000));
    QCOMPARE(module.createComponent(classId)->componentId, quint16(40000));
}

void tst_Framework::destroyComponent()
{
    ModuleBaseVRK module(QStringLiteral("Test"));
    module.declareComponent(new TestComponent);
    const quint32 classId = ComponentBase::classIdFor(TestComponent::staticMetaObject);
    module.createComponent(classId);
    module.createComponent(classId);

    QSignalSpy destroyed(&module, &ModuleBaseVRK::componentDestroyed);
    connect(&module, &ModuleBaseVRK::componentDestroyed, this, [&module](quint16 id) {
        eventLog << QStringLiteral("destroyed %1 %2").arg(id).arg(module.componentMap.contains(id));
    });
    // Drops the creation entries, so that the log below holds the teardown alone.
    eventLog.clear();

    QVERIFY(!module.destroyComponent(7));
    QVERIFY(!module.destroyComponent(0));
    QVERIFY(module.destroyComponent(1));
    // The order slots and components can rely on: onDestroy() runs first, the signal follows once
    // the id has left the map (the 0), and the object is deleted last, before destroyComponent()
    // returns.
    QCOMPARE(eventLog, (QStringList{"onDestroy 1", "destroyed 1 0", "delete 1"}));
    QCOMPARE(destroyed.count(), 1);
    QVERIFY(!module.destroyComponent(1));
    QCOMPARE(module.componentMap.keys(), QList<quint16>{2});
}

// Each row starts from a level of 3. accepted is the return value, level the value afterwards, and
// changes the names objectChanged must report. Accepted means that the object was found, not that
// anything was stored.
void tst_Framework::writeObject_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<quint32>("selector");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("level");
    QTest::addColumn<QStringList>("changes");

    const QStringList none;
    QTest::newRow("new value") << "level" << intBytes(9) << quint32(ObjectBase::Value) << true << 9
                               << QStringList{"level"};
    QTest::newRow("same value") << "level" << intBytes(3) << quint32(ObjectBase::Value) << true << 3
                                << none;
    // One byte for an int of several: on a little-endian machine it equals the first byte of the
    // stored 3, so the write is accepted but counts as no change.
    QTest::newRow("short equal byte")
        << "level" << QByteArray(1, '\3') << quint32(ObjectBase::Value) << true << 3 << none;
    QTest::newRow("meta value") << "level" << intBytes(9) << quint32(ObjectBase::Max) << true << 3
                                << none;
    // reading lacks FlagWritable. The write is dropped without a signal, yet the result is still
    // true because the object exists.
    QTest::newRow("output not writable")
        << "reading" << intBytes(9) << quint32(ObjectBase::Value) << true << 3 << none;
    QTest::newRow("unknown object")
        << "Level" << intBytes(9) << quint32(ObjectBase::Value) << false << 3 << none;
    QTest::newRow("unbound object")
        << "" << intBytes(9) << quint32(ObjectBase::Value) << false << 3 << none;
    // 99 stands for a selector the enum does not name; it must leave the value alone.
    QTest::newRow("out of range selector")
        << "level" << intBytes(9) << quint32(99) << true << 3 << none;
}

void tst_Framework::writeObject()
{
    QFETCH(QString, object);
    QFETCH(QByteArray, bytes);
    QFETCH(quint32, selector);
    QFETCH(bool, accepted);
    QFETCH(int, level);
    QFETCH(QStringList, changes);

    ModuleBaseVRK module(QStringLiteral("Test"));
    module.declareComponent(new TestComponent);
    auto *component = static_cast<TestComponent *>(
        module.createComponent(ComponentBase::classIdFor(TestComponent::staticMetaObject)));
    // Set directly in the storage and before the spy exists, so the starting value cannot appear
    // among the recorded changes.
    component->level.storage = 3;
    QSignalSpy changed(component, &ComponentBase::objectChanged);

    QCOMPARE(
        module.writeObject(component->componentId, object, bytes, ObjectBase::MetaValue(selector)),
        accepted);
    QCOMPARE(component->level.value(), level);
    QStringList names;
    for (const QList<QVariant> &arguments : qAsConst(changed))
        names << arguments.at(0).toString();
    QCOMPARE(names, changes);
    // The framework clears the flag once the component has been told.
    QVERIFY(!component->level.changed);

    // The module's only component has id 1, so 99 must be refused in every row, whatever the
    // object or selector.
    QVERIFY(!module.writeObject(99, object, bytes, ObjectBase::MetaValue(selector)));
}

void tst_Framework::writeBuiltIns()
{
    ModuleBaseVRK module(QStringLiteral("Test"));
    module.declareComponent(new TestComponent);
    ComponentBase *component
        = module.createComponent(ComponentBase::classIdFor(TestComponent::staticMetaObject));
    const quint16 id = component->componentId;
    QSignalSpy changed(component, &ComponentBase::objectChanged);

    QVERIFY(module.writeObject(id, QStringLiteral("name"), QByteArray("Gripper")));
    QCOMPARE(component->nameObject.value(), QStringLiteral("Gripper"));
    // The same name again is accepted but signals nothing, which is why the four writes to name,
    // flag and description end in three changes.
    QVERIFY(module.writeObject(id, QStringLiteral("name"), QByteArray("Gripper")));
    QVERIFY(module.writeObject(id, QStringLiteral("flag"), QByteArray(1, '\1')));
    QVERIFY(component->flagObject.value());
    QVERIFY(module.writeObject(id, QStringLiteral("description"), QByteArray("Holds things")));
    QCOMPARE(component->descriptionObject.value(), QStringLiteral("Holds things"));

    QCOMPARE(changed.count(), 3);
    QCOMPARE(changed.at(0).at(0).toString(), QStringLiteral("name"));
    QCOMPARE(changed.at(1).at(0).toString(), QStringLiteral("flag"));
    QCOMPARE(changed.at(2).at(0).toString(), QStringLiteral("description"));
    QVERIFY(component->objects().size() == 3);
}

void tst_Framework::readObject()
{
    ModuleBaseVRK module(QStringLiteral("Test"));
    module.declareComponent(new TestComponent);
    auto *component = static_cast<TestComponent *>(module.createComponent(
        ComponentBase::classIdFor(TestComponent::staticMetaObject), QStringLiteral("Arm")));
    const quint16 id = component->componentId;
    *component->timeout.valuePointer = 250;
    // Giving a minimum is not enough to make it readable: the Min flag is still off, so the first
    // read below delivers no bytes.
    component->timeout.minValue = 10;

    QByteArray out;
    QVERIFY(module.readObject(id, QStringLiteral("timeout"), out));
    QCOMPARE(out, intBytes(250));

    out.clear();
    QVERIFY(!module.readObject(id, QStringLiteral("timeout"), out, ObjectBase::Min));
    QVERIFY(out.isEmpty());
    component->timeout.setExtFlag(ObjectBase::Min);
    // The result stays false for this read even though out now receives the minimum, so the bytes,
    // not the result, tell whether one was delivered.
    QVERIFY(!module.readObject(id, QStringLiteral("timeout"), out, ObjectBase::Min));
    QCOMPARE(out, intBytes(10));

    // An input is not readable: nothing, but the read itself is fine.
    out.clear();
    QVERIFY(module.readObject(id, QStringLiteral("level"), out));
    QVERIFY(out.isEmpty());

    QVERIFY(module.readObject(id, QStringLiteral("name"), out));
    QCOMPARE(out, QByteArray("Arm"));
    out.clear();
    QVERIFY(module.readObject(id, QStringLiteral("description"), out));
    QCOMPARE(out, QByteArray("A component for tests"));
    out.clear();
    QVERIFY(module.readObject(id, QStringLiteral("flag"), out));
    QCOMPARE(out, QByteArray(1, '\0'));

    out.clear();
    QVERIFY(!module.readObject(id, QStringLiteral("nothing"), out));
    // The cast is needed because id + 1 is an int; the id it gives has no component. Neither
    // failed read may leave bytes in out.
    QVERIFY(!module.readObject(quint16(id + 1), QStringLiteral("timeout"), out));
    QVERIFY(out.isEmpty());
}

void tst_Framework::moduleDestructor()
{
    auto *module = new ModuleBaseVRK(QStringLiteral("Test"));
    module->declareComponent(new TestComponent);
    module->declareComponent(new TestComponent);
    module->declareComponent(new OtherComponent);
    const quint32 classId = ComponentBase::classIdFor(TestComponent::staticMetaObject);
    module->createComponent(classId);
    module->createComponent(classId);
    module->createComponent(classId);
    // Leaves a gap, so the destructor meets components 1 and 3 and must not tell or delete 2 a
    // second time.
    module->destroyComponent(2);
    eventLog.clear();
    destructions = 0;

    delete module;
    // Components go in the order of their ids, each told and deleted before the next. Only the
    // first four entries are compared because the two TestComponent prototypes log their own
    // deletion after them.
    QCOMPARE(eventLog.mid(0, 4),
             (QStringList{"onDestroy 1", "delete 1", "onDestroy 3", "delete 3"}));
    // Two created components, three prototypes; no prototype is told onDestroy.
    QCOMPARE(destructions, 5);
    QCOMPARE(eventLog.filter(QStringLiteral("onDestroy")).size(), 2);
}

void tst_Framework::jsonConfig()
{
    ModuleBaseAppVRK module(QStringLiteral("TestModule"), QStringLiteral("127.0.0.1"),
                            QStringLiteral("8080"));
    module.declareComponent(new OtherComponent);
    module.declareComponent(new TestComponent);

    const QString json = module.getJsonConfig();
    QVERIFY(!json.contains(QLatin1Char('\n')));
    QJsonParseError error;
    const QJsonObject root = QJsonDocument::fromJson(json.toUtf8(), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(root.value("module").toString(), QStringLiteral("TestModule"));

    const QJsonArray components = root.value("components").toArray();
    // Components appear in the order they were declared, here OtherComponent before TestComponent,
    // and the indexes below rely on it.
    QCOMPARE(components.size(), 2);
    const QJsonObject other = components.at(0).toObject();
    // Read as a double because a class id can use all 32 bits: ComponentBase's 0xEAAB57CA is
    // 3937097674, beyond an int. A double holds every 32-bit value exactly.
    QCOMPARE(quint32(other.value("classId").toDouble()),
             ComponentBase::classIdFor(OtherComponent::staticMetaObject));
    QCOMPARE(other.value("name").toString(), QStringLiteral("Other"));
    QCOMPARE(other.value("objects").toArray().size(), 0);

    const QJsonObject test = components.at(1).toObject();
    QCOMPARE(quint32(test.value("classId").toDouble()),
             ComponentBase::classIdFor(TestComponent::staticMetaObject));
    QCOMPARE(test.value("name").toString(), QStringLiteral("TestControl"));
    QCOMPARE(test.value("description").toString(), QStringLiteral("A component for tests"));
    const QJsonArray objects = test.value("objects").toArray();
    // Three bound objects and no more: neither unbound nor the built-in name, description and flag
    // are listed as objects.
    QCOMPARE(objects.size(), 3);
    const QJsonObject reading = objects.at(1).toObject();
    QCOMPARE(reading.value("name").toString(), QStringLiteral("reading"));
    // The flag bits are part of the JSON: in-out 1, readable 2, writable 4, setting 8. So reading
    // has 1 + 2 = 3, level 1 + 4 = 5 and timeout 2 + 4 + 8 = 0x0e.
    QCOMPARE(reading.value("flags").toInt(), 0x03);
    QCOMPARE(reading.value("kind").toInt(), int(ObjectBase::KindFloat));
    QCOMPARE(reading.value("size").toInt(), 4);
    QCOMPARE(objects.at(0).toObject().value("name").toString(), QStringLiteral("level"));
    QCOMPARE(objects.at(0).toObject().value("flags").toInt(), 0x05);
    QCOMPARE(objects.at(2).toObject().value("flags").toInt(), 0x0e);
    QCOMPARE(objects.at(2).toObject().value("kind").toInt(), int(ObjectBase::KindSigned));
}

void tst_Framework::soname()
{
    // Resolves to the copy this test is linked against only if the library's
    // SONAME is libzuTools.so.1.
    QLibrary library(QStringLiteral("zuTools"), 1);
    QVERIFY2(library.load(), qPrintable(library.errorString()));
    // Only the end of the path is compared, since the directory depends on where the library was
    // found.
    QVERIFY(library.fileName().endsWith(QStringLiteral("libzuTools.so.1")));
}

QTEST_MAIN(tst_Framework)
#include "tst_framework.moc"
