/*
 * Checks what an Ev3LegoModule offers before and after components are made from it. One ordered
 * list of meta objects serves as the reference: the module's ids, prototypes and factories are
 * compared with it by position, so a reordered, missing or extra class fails. The tests also
 * separate three kinds of object: prototypes and factory results have no link, while components
 * made through createComponent() hold the module's own.
 */
#include "Ev3Sensor.h"
#include "Ev3Sound.h"
#include "ev3.h"
#include "ev3legomodule.h"
#include "ev3motor.h"

#include <QSet>
#include <QtTest>

#include <memory>

class tst_Catalogue : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sevenClassesInOrder();
    void factories_data();
    void factories();
    void createdComponentsGetTheLink();
};

namespace {

// The position in this list matters: sevenClassesInOrder() expects the module's ids in this order,
// and the index column of factories_data() points into it. A class added to the module needs its
// entry at the same place here, and the counts of 7 raised.
const QList<const QMetaObject *> &catalogueClasses()
{
    static const QList<const QMetaObject *> classes{
        &Ev3Motor::staticMetaObject,
        &Ev3SensorDistance::staticMetaObject,
        &Ev3SensorColor::staticMetaObject,
        &Ev3SensorButton::staticMetaObject,
        &Ev3SensorClickCounter::staticMetaObject,
        &Ev3SensorRemote::staticMetaObject,
        &Ev3Sound::staticMetaObject,
    };
    return classes;
}

// A module and its link, which it owns.
struct OwnedModule
{
    OwnedModule()
        : link(module.link())
    { }

    // Declared before link, because members are initialised in this order and link is read out of
    // module.
    Ev3LegoModule module;
    Ev3 *link;
};

} // namespace

void tst_Catalogue::sevenClassesInOrder()
{
    OwnedModule owned;
    Ev3LegoModule &module = owned.module;
    QList<quint32> expected;
    for (const QMetaObject *metaObject : catalogueClasses())
        expected << ComponentBase::classIdFor(*metaObject);
    QCOMPARE(module.prototypeIds, expected);
    // A set drops duplicates, so 7 here means that no two classes share an id.
    QCOMPARE(QSet<quint32>(expected.begin(), expected.end()).size(), 7);
    QCOMPARE(module.prototypes.size(), 7);
    QCOMPARE(module.factories.size(), 7);
    for (int i = 0; i < expected.size(); ++i) {
        ComponentBase *prototype = module.prototypes.value(expected.at(i));
        QVERIFY(prototype);
        QCOMPARE(prototype->metaObject(), catalogueClasses().at(i));
        QCOMPARE(prototype->classId(), expected.at(i));
        // Prototypes are never attached to the link.
        QCOMPARE(qobject_cast<Ev3LegoComponent *>(prototype)->ev3, nullptr);
    }
    // Building the module does not start a connection by itself.
    QCOMPARE(module.link()->connectionState(), Ev3::Disconnected);
}

void tst_Catalogue::factories_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("name");
    const char *rows[] = {"motor", "distance", "colour", "button", "counter", "remote", "sound"};
    for (int i = 0; i < 7; ++i) {
        QTest::addRow("%s, no name", rows[i]) << i << QString();
        QTest::addRow("%s, named", rows[i]) << i << QStringLiteral("left wheel");
    }
}

void tst_Catalogue::factories()
{
    QFETCH(int, index);
    QFETCH(QString, name);

    OwnedModule owned;
    Ev3LegoModule &module = owned.module;
    const quint32 classId = module.prototypeIds.at(index);
    // The name a plain component starts with; a factory given an empty name must leave it and
    // count no event for it.
    const QString untouched = ComponentBase().nameObject.value();
    // The factory's result has no parent, as checked below, so the test has to delete it itself.
    std::unique_ptr<ComponentBase> component(module.factories.value(classId)(name));
    QVERIFY(component);
    QCOMPARE(component->metaObject(), catalogueClasses().at(index));
    QVERIFY(component.get() != module.prototypes.value(classId));
    QCOMPARE(component->parent(), nullptr);
    if (name.isEmpty()) {
        QCOMPARE(component->nameObject.value(), untouched);
        QCOMPARE(component->nameObject.eventCount(), 0u);
    } else {
        QCOMPARE(component->nameObject.value(), name);
        QCOMPARE(component->nameObject.eventCount(), 1u);
    }
    // A factory's component is not a created one: the framework has not
    // announced it, so it has no link.
    QCOMPARE(qobject_cast<Ev3LegoComponent *>(component.get())->ev3, nullptr);
}

void tst_Catalogue::createdComponentsGetTheLink()
{
    OwnedModule owned;
    Ev3LegoModule &module = owned.module;
    for (int i = 0; i < module.prototypeIds.size(); ++i) {
        ComponentBase *component = module.createComponent(module.prototypeIds.at(i));
        QVERIFY(component);
        QCOMPARE(component->metaObject(), catalogueClasses().at(i));
        QCOMPARE(qobject_cast<Ev3LegoComponent *>(component)->ev3, module.link());
    }
    QCOMPARE(module.componentMap.size(), 7);
    module.link()->disconnect();
}

QTEST_GUILESS_MAIN(tst_Catalogue)
#include "tst_catalogue.moc"
