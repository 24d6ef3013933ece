#include "ev3.h"
#include "ev3legocomponent.h"
#include "ev3legomodule.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

// An EV3 component with nothing of its own, so that the module's behaviour is
// seen apart from any device.
class ProbeComponent : public Ev3LegoComponent
{
    Q_OBJECT
public:
    explicit ProbeComponent(QObject *parent = nullptr)
        : Ev3LegoComponent(parent)
    {
        setName(QStringLiteral("Probe"));
    }
};

// A component of the framework that is not an EV3 component.
class ForeignComponent : public ComponentBase
{
    Q_OBJECT
public:
    explicit ForeignComponent(QObject *parent = nullptr)
        : ComponentBase(parent)
    { }
};

class tst_Module : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void constructionLeavesTheLinkIdle();
    void metacast_data();
    void metacast();
    void interfaceThroughQobjectCast();
    void attachmentHandsTheLinkAndSearches();
    void foreignComponentsAreNotAttached();
    void prototypesNeverGetTheLink();
    void repliesAreRoutedById_data();
    void repliesAreRoutedById();
    void everyFallBelowSearchingSchedulesItsOwnSearch();
    void statesAtOrAboveSearchingScheduleNothing();
    void noRetryAfterTheModuleIsGone();
};

void tst_Module::constructionLeavesTheLinkIdle()
{
    Ev3LegoModule module;
    QVERIFY(module.link());
    QCOMPARE(module.link()->connectionState(), Ev3::Disconnected);
    QCOMPARE(module.moduleName(), QStringLiteral("Ev3LegoModule"));
    QCOMPARE(module.hostAddress(), QStringLiteral("127.0.0.1"));
    QCOMPARE(module.hostPort(), QStringLiteral("8080"));
    QCOMPARE(module.metaObject()->className(), "Ev3LegoModule");
    QCOMPARE(module.metaObject()->superClass(), &ModuleBaseAppVRK::staticMetaObject);
}

void tst_Module::metacast_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("isModule");
    QTest::newRow("interface id") << QByteArray("zu.ModuleBaseLibVRK/1.0") << true;
    QTest::newRow("class name") << QByteArray("Ev3LegoModule") << true;
    QTest::newRow("QObject through the base") << QByteArray("QObject") << true;
    QTest::newRow("framework base") << QByteArray("ModuleBaseAppVRK") << true;
    QTest::newRow("prefix of the id") << QByteArray("zu.ModuleBaseLibVRK") << false;
    // The interface's class name is not the module's to answer: the base
    // does not know it either.
    QTest::newRow("interface class name") << QByteArray("ModuleBaseLibVRK") << false;
    QTest::newRow("unrelated") << QByteArray("QWidget") << false;
}

void tst_Module::metacast()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, isModule);
    Ev3LegoModule module;
    void *expected = isModule ? static_cast<void *>(&module) : nullptr;
    QCOMPARE(module.qt_metacast(name.constData()), expected);
    QCOMPARE(module.qt_metacast(nullptr), static_cast<void *>(nullptr));
}

// The path a host takes: qobject_cast by the interface id, from a QObject.
void tst_Module::interfaceThroughQobjectCast()
{
    Ev3LegoModule module;
    QObject *object = &module;
    QVERIFY(qobject_cast<ModuleBaseLibVRK *>(object) != nullptr);
    QObject plain;
    QCOMPARE(qobject_cast<ModuleBaseLibVRK *>(&plain), static_cast<ModuleBaseLibVRK *>(nullptr));
}

void tst_Module::attachmentHandsTheLinkAndSearches()
{
    Ev3LegoModule module;
    const quint32 classId = ComponentBase::classIdFor(ProbeComponent::staticMetaObject);
    module.declareComponent(new ProbeComponent);
    QSignalSpy states(module.link(), &Ev3::connectionStateChanged);

    auto *first = qobject_cast<ProbeComponent *>(module.createComponent(classId));
    QVERIFY(first);
    QCOMPARE(first->ev3, module.link());
    QCOMPARE(module.link()->connectionState(), Ev3::Searching);
    QCOMPARE(states.count(), 1);
    // Attached: it follows the link, which has no brick yet.
    QVERIFY(!first->isLive());

    // A second component is attached too; the link, already searching, stays as it is.
    auto *second = qobject_cast<ProbeComponent *>(module.createComponent(classId));
    QVERIFY(second);
    QCOMPARE(second->ev3, module.link());
    QCOMPARE(states.count(), 1);
    module.link()->disconnect();
}

void tst_Module::foreignComponentsAreNotAttached()
{
    Ev3LegoModule module;
    module.declareComponent(new ForeignComponent);
    QVERIFY(module.createComponent(ComponentBase::classIdFor(ForeignComponent::staticMetaObject)));
    QCOMPARE(module.link()->connectionState(), Ev3::Disconnected);

    // An announcement for an id that names no component attaches nothing either.
    Q_EMIT module.componentCreated(4711);
    QCOMPARE(module.link()->connectionState(), Ev3::Disconnected);
}

void tst_Module::prototypesNeverGetTheLink()
{
    Ev3LegoModule module;
    auto *prototype = new ProbeComponent;
    module.declareComponent(prototype);
    module.createComponent(prototype->classId());
    QCOMPARE(prototype->ev3, static_cast<Ev3 *>(nullptr));
    module.link()->disconnect();
}

void tst_Module::repliesAreRoutedById_data()
{
    QTest::addColumn<float>("value");
    QTest::newRow("one") << 1.0f;
    QTest::newRow("negative") << -17.25f;
    QTest::newRow("nan") << std::numeric_limits<float>::quiet_NaN();
}

void tst_Module::repliesAreRoutedById()
{
    QFETCH(float, value);
    Ev3LegoModule module;
    module.declareComponent(new ProbeComponent);
    module.declareComponent(new ForeignComponent);
    auto *a = module.createComponent(ComponentBase::classIdFor(ProbeComponent::staticMetaObject));
    auto *b = module.createComponent(ComponentBase::classIdFor(ProbeComponent::staticMetaObject));
    auto *foreign
        = module.createComponent(ComponentBase::classIdFor(ForeignComponent::staticMetaObject));
    QVERIFY(a && b && foreign);
    QSignalSpy toA(static_cast<Ev3LegoComponent *>(a), &Ev3LegoComponent::readyResponse);
    QSignalSpy toB(static_cast<Ev3LegoComponent *>(b), &Ev3LegoComponent::readyResponse);
    const int mapSize = module.componentMap.size();

    Q_EMIT module.link()->readyRead(b->componentId, value);
    QCOMPARE(toA.count(), 0);
    QCOMPARE(toB.count(), 1);
    const float got = toB.at(0).at(0).toFloat();
    QVERIFY(qIsNaN(value) ? qIsNaN(got) : got == value);

    // Unknown ids, a null entry and a foreign component are dropped.
    Q_EMIT module.link()->readyRead(7777, value);
    Q_EMIT module.link()->readyRead(foreign->componentId, value);
    module.componentMap.insert(999, nullptr);
    Q_EMIT module.link()->readyRead(999, value);
    module.componentMap.remove(999);
    QCOMPARE(toA.count(), 0);
    QCOMPARE(toB.count(), 1);
    QCOMPARE(module.componentMap.size(), mapSize);
    module.link()->disconnect();
}

// Drives the link through Disconnecting and Disconnected half a second apart:
// each notification gets its own search one second later.
void tst_Module::everyFallBelowSearchingSchedulesItsOwnSearch()
{
    Ev3LegoModule module;
    Ev3 *link = module.link();
    QList<qint64> searches;
    QElapsedTimer clock;
    connect(link, &Ev3::connectionStateChanged, this, [&] {
        if (link->connectionState() != Ev3::Searching)
            return;
        searches.append(clock.elapsed());
        // Fall back to idle so that the next scheduled search shows as well.
        QTimer::singleShot(0, link, [link] { link->disconnect(); });
    });

    clock.start();
    QVERIFY(QMetaObject::invokeMethod(
        link, "updateState", Q_ARG(QAbstractSocket::SocketState, QAbstractSocket::ClosingState)));
    QCOMPARE(link->connectionState(), Ev3::Disconnecting);
    QTimer::singleShot(500, Qt::PreciseTimer, link, [link] {
        QMetaObject::invokeMethod(
            link, "updateState",
            Q_ARG(QAbstractSocket::SocketState, QAbstractSocket::UnconnectedState));
    });

    QTRY_VERIFY_WITH_TIMEOUT(searches.size() >= 2, 5000);
    QVERIFY2(searches.at(0) >= 1000, qPrintable(QString::number(searches.at(0))));
    QVERIFY2(searches.at(1) >= 1500, qPrintable(QString::number(searches.at(1))));
    QVERIFY(searches.at(1) < 1990); // the second search answers the second notification
    QObject::disconnect(link, nullptr, this, nullptr);
    link->disconnect();
}

void tst_Module::statesAtOrAboveSearchingScheduleNothing()
{
    Ev3LegoModule module;
    Ev3 *link = module.link();
    // Connecting, then Connected would need a brick; Connecting alone and a
    // search do not schedule anything.
    QVERIFY(QMetaObject::invokeMethod(
        link, "updateState",
        Q_ARG(QAbstractSocket::SocketState, QAbstractSocket::ConnectingState)));
    QCOMPARE(link->connectionState(), Ev3::Connecting);
    QSignalSpy states(link, &Ev3::connectionStateChanged);
    QVERIFY(!states.wait(1500));
    QCOMPARE(link->connectionState(), Ev3::Connecting);
}

void tst_Module::noRetryAfterTheModuleIsGone()
{
    // The link is the module's child and goes with it; the retry it had
    // scheduled ends with the module and never reaches the link that is gone.
    auto *module = new Ev3LegoModule;
    QPointer<Ev3> link = module->link();
    QCOMPARE(link->parent(), module);
    QVERIFY(QMetaObject::invokeMethod(
        link, "updateState", Q_ARG(QAbstractSocket::SocketState, QAbstractSocket::ClosingState)));
    delete module;
    QVERIFY(link.isNull());
    QTest::qWait(1500);
}

QTEST_GUILESS_MAIN(tst_Module)
#include "tst_module.moc"
