/*
 * Runs a real host process against one or more fake modules that connect to it over TCP, and
 * checks how the host names them, routes commands to them and reports on them. A test starts a
 * host on a free port, lets the modules connect and introduce themselves, then sends command lines
 * and reads the host's JSON or text output. The other end is checked too: the requests a fake
 * module has collected show which connection a command reached and what it asked for. Order
 * matters throughout, as names go by arrival and an event may be sent only once the host is known
 * to be in the state under test.
 */
#include "fakemodule.h"
#include "hostprocess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QtEndian>

#include <memory>

// ev3-host with several modules at once: each fake module is a connection of
// its own, and the host must keep them apart by name.
namespace {

// Valid UUIDs, and different from each other, because the host tells a returning module from a new
// one by this id. They are compared as text with what the host reports, so the spelling here must
// be the one it prints.
const QString instanceA = QStringLiteral("5b0c3f9e-7d0a-4a43-9d55-1c2f6f0b7e21");
const QString instanceB = QStringLiteral("0e4d8a51-3c6b-47f2-8a90-6d1e2b3c4f5a");
const QString instanceC = QStringLiteral("c3a1b2d4-e5f6-4789-a0b1-c2d3e4f5a6b7");

// Port 0 lets the system pick a free port, so that test runs do not collide; the modules then ask
// the host process which one it got.
QStringList jsonArgs()
{
    return {QStringLiteral("--json"), QStringLiteral("--port"), QStringLiteral("0")};
}

// The component id and object name of a Read or Write request frame.
quint16 requestComponent(const QByteArray &frame)
{
    // The component id is a little-endian 16-bit number at bytes 9 and 10. In the frame 1d000000
    // 12 01000000 0000 00000000 05..., four, one and four bytes come before it, and it reads 0.
    // The frame must hold at least 11 bytes; nothing is checked here.
    return qFromLittleEndian<quint16>(frame.constData() + 9);
}

// Byte 15 holds the length of the object name and the name starts at byte 16: 05 62 72 69 63 6b
// gives "brick". The cast to quint8 keeps a length above 127 from turning negative, which mid()
// would take as "all the rest".
QByteArray requestObject(const QByteArray &frame)
{
    return frame.mid(16, quint8(frame.at(15)));
}

} // namespace

// Qt Test calls the private slots in the order they are declared, and a slot ending in _data fills
// the rows for the test of the same name. The class keeps no state: every test starts its own host
// and modules, so one can run alone or fail without touching the next.
class TestHostModules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void modulesNamedInOrderOfArrival();
    void reconnectKeepsOrGivesName_data();
    void reconnectKeepsOrGivesName();
    void versionOneModuleGetsItsNameBack();
    void prefixAddressing_data();
    void prefixAddressing();
    void noPrefixWithSeveralFails();
    void useChoosesTheModule();
    void oneModuleNeedsNoPrefix();
    void moduleObjectsAreComponentZero();
    void modulesListsTheBricks();
    void eventsOfBothModules();
    void waitForSeveralModules();
    void secondModuleAnnounced();
    void unknownVersionAndBadInstance_data();
    void unknownVersionAndBadInstance();
    void packetsBeforeHelloDropped();

private:
    // Connects and introduces a fake module of version 2; true once the
    // host says it is ready under 'name'.
    static bool arrive(FakeModule &module, const QString &instance, HostProcess &host,
                       const QString &name);
    // Runs one command and gives its result line.
    static QJsonObject run(HostProcess &host, const QString &command);
};

// Gives a bool instead of using QVERIFY inside, because a failing QVERIFY only leaves the function
// it stands in; callers wrap the call in QVERIFY to end the test itself.
bool TestHostModules::arrive(FakeModule &module, const QString &instance, HostProcess &host,
                             const QString &name)
{
    // A module that already speaks version 2 keeps the id it was given before, and 'instance' is
    // then not used.
    if (module.version() != 2)
        module.speakVersion2(instance);
    if (!module.connectTo(host.port()))
        return false;
    module.introduce();
    // An empty object means that no such line came. Waiting for the name as well as for "ready"
    // makes the order of arrival certain: the next module connects only after this one has its
    // name.
    return !host.waitFor(QStringLiteral("ready"), {{QStringLiteral("name"), name}}).isEmpty();
}

QJsonObject TestHostModules::run(HostProcess &host, const QString &command)
{
    // The result line is looked up by the command's text, so the text must be passed on unchanged.
    // Some tests run the same text twice and expect different answers, so the result must be the
    // one for the latest run.
    host.send(command);
    return host.result(command);
}

void TestHostModules::modulesNamedInOrderOfArrival()
{
    HostProcess host;
    QVERIFY(host.start(jsonArgs()));
    FakeModule a;
    FakeModule b;
    QVERIFY(arrive(a, instanceA, host, QStringLiteral("m1")));
    QVERIFY(arrive(b, instanceB, host, QStringLiteral("m2")));

    // Both stay: each ping reaches its own module, and the first one is not dropped.
    QVERIFY(run(host, QStringLiteral("ping m1")).value("ok").toBool());
    QVERIFY(run(host, QStringLiteral("ping m2")).value("ok").toBool());
    QVERIFY(run(host, QStringLiteral("ping m1")).value("ok").toBool());
    // One request for each ping: m1 was asked twice and m2 once. The ping of m1 after that of m2
    // shows that the second arrival did not take over the first one's connection.
    QCOMPARE(a.requests().size(), 2);
    QCOMPARE(b.requests().size(), 1);
    QVERIFY(a.isConnected());
    QVERIFY(b.isConnected());

    const QJsonArray modules = run(host, QStringLiteral("modules")).value("modules").toArray();
    QCOMPARE(modules.size(), 2);
    const QJsonObject first = modules.at(0).toObject();
    const QJsonObject second = modules.at(1).toObject();
    QCOMPARE(first.value("name").toString(), QStringLiteral("m1"));
    QCOMPARE(first.value("instance").toString(), instanceA);
    QCOMPARE(first.value("module").toString(), QStringLiteral("Ev3LegoModule"));
    QCOMPARE(first.value("connected"), QJsonValue(true));
    QCOMPARE(first.value("version").toInt(), 2);
    QCOMPARE(second.value("name").toString(), QStringLiteral("m2"));
    QCOMPARE(second.value("instance").toString(), instanceB);

    // One leaves: it stays on the list, not connected.
    b.close();
    QCOMPARE(host.waitFor(QStringLiteral("disconnected")).value("module").toString(),
             QStringLiteral("m2"));
    const QJsonArray after = run(host, QStringLiteral("modules")).value("modules").toArray();
    QCOMPARE(after.size(), 2);
    QCOMPARE(after.at(0).toObject().value("connected"), QJsonValue(true));
    // Compared as a QJsonValue and not with toBool(), which would also give false if "connected"
    // were missing from the entry.
    QCOMPARE(after.at(1).toObject().value("connected"), QJsonValue(false));
}

void TestHostModules::reconnectKeepsOrGivesName_data()
{
    QTest::addColumn<QString>("instance");
    // Whether the old connection is seen to close before the new one says Hello.
    QTest::addColumn<bool>("closeFirst");
    // The names follow from two modules being there already: instance A is known as m1 and gets
    // that back, while instance C is new and gets the next number, m3, even if m1 is away at that
    // time.
    QTest::addColumn<QString>("name");
    QTest::newRow("same instance") << instanceA << true << "m1";
    QTest::newRow("same instance, old connection still open") << instanceA << false << "m1";
    QTest::newRow("another instance") << instanceC << true << "m3";
    QTest::newRow("another instance, old connection still open") << instanceC << false << "m3";
}

void TestHostModules::reconnectKeepsOrGivesName()
{
    QFETCH(QString, instance);
    QFETCH(bool, closeFirst);
    QFETCH(QString, name);
    HostProcess host;
    QVERIFY(host.start(jsonArgs()));
    FakeModule a;
    FakeModule b;
    QVERIFY(arrive(a, instanceA, host, QStringLiteral("m1")));
    QVERIFY(arrive(b, instanceB, host, QStringLiteral("m2")));
    // Creates component 1 in the first module and the alias 'left' for it. Both are needed below
    // to see which connection the alias leads to after the reconnect.
    QVERIFY(run(host, QStringLiteral("create m1.Ev3MotorControl as left")).value("ok").toBool());

    if (closeFirst) {
        a.close();
        // Without this wait the new Hello could reach the host before it has noticed the close,
        // and the row would test the case of the old connection still open.
        QCOMPARE(host.waitFor(QStringLiteral("disconnected")).value("module").toString(),
                 QStringLiteral("m1"));
    }
    // The same module state comes back on a new connection, under its id or another one.
    FakeModule again;
    again.speakVersion2(instance);
    // Carries component 1 over to the new connection; a fresh fake module would not have it, and
    // the commands for it below would have nothing to reach.
    again.components = a.components;
    QVERIFY(again.connectTo(host.port()));
    again.introduce();
    // The name is already settled in the hello line, before the module is ready. The lines of the
    // first two modules were passed while waiting for them to be ready, so this one is the
    // newcomer's.
    const QJsonObject hello = host.waitFor(QStringLiteral("hello"));
    QCOMPARE(hello.value("name").toString(), name);
    QCOMPARE(hello.value("instance").toString(), instance);
    QVERIFY(!host.waitFor(QStringLiteral("ready"), {{"name", name}}).isEmpty());

    const bool same = instance == instanceA;
    if (same && !closeFirst) {
        // The new connection takes the old one's place; the old one is dropped.
        QVERIFY(a.waitForDisconnected());
    } else if (!closeFirst) {
        // A different id makes it a different module, so the first one must be left alone and m1
        // and m3 are connected side by side.
        QVERIFY(a.isConnected());
    }
    // The alias belongs to m1: with the name back it reaches the new connection.
    const QJsonObject set = run(host, QStringLiteral("set m1.left inValue 20"));
    if (same) {
        QVERIFY2(set.value("ok").toBool(), qPrintable(set.value("error").toString()));
        // The request list of 'again' starts empty, so the single request is the set just sent,
        // and component 1 is what 'left' stood for before the reconnect.
        QCOMPARE(again.requests().size(), 1);
        QCOMPARE(requestComponent(again.requests().at(0)), quint16(1));
    } else {
        // Holds whether m1 is away or still connected: a command for m1 must not go to m3,
        // although both have the same components. Only with m1 away is the error text known, so
        // only then is it checked.
        QCOMPARE(again.requests().size(), 0);
        if (closeFirst)
            QVERIFY(set.value("error").toString().contains(QStringLiteral("m1 is not connected")));
        // m3 knows no alias 'left', only its component 1.
        QVERIFY(run(host, QStringLiteral("set m3.#1 inValue 20")).value("ok").toBool());
        QCOMPARE(again.requests().size(), 1);
    }
    const QJsonArray modules = run(host, QStringLiteral("modules")).value("modules").toArray();
    // The same instance takes up its old entry, which leaves m1 and m2. Another instance adds m3,
    // and m1 stays listed even when it is not connected.
    QCOMPARE(modules.size(), same ? 2 : 3);
}

// A module without an instance id (version 1) that comes back after it left
// gets its name back, as one module always did.
void TestHostModules::versionOneModuleGetsItsNameBack()
{
    // No speakVersion2() in this test, so the modules send no instance id and the host can go only
    // by whether the earlier one has left.
    HostProcess host;
    QVERIFY(host.start(jsonArgs()));
    FakeModule old;
    QVERIFY(old.connectTo(host.port()));
    old.introduce();
    QCOMPARE(host.waitFor(QStringLiteral("ready")).value("name").toString(), QStringLiteral("m1"));
    QVERIFY(run(host, QStringLiteral("create Ev3DistanceSensor as front")).value("ok").toBool());
    old.close();
    // The host must have seen the module leave before it comes back. While m1 is still connected,
    // a module without an id counts as another one, as the end of this test shows with m2.
    QVERIFY(!host.waitFor(QStringLiteral("disconnected")).isEmpty());
    QVERIFY(old.connectTo(host.port()));
    old.introduce();
    QCOMPARE(host.waitFor(QStringLiteral("ready")).value("name").toString(), QStringLiteral("m1"));
    // The alias was made on the first connection and still works on the second, so the host keeps
    // it with the name m1 and not with the connection.
    QVERIFY(run(host, QStringLiteral("get front timeout")).value("ok").toBool());

    // Another one while it is here is another module.
    FakeModule second;
    QVERIFY(second.connectTo(host.port()));
    second.introduce();
    QCOMPARE(host.waitFor(QStringLiteral("ready")).value("name").toString(), QStringLiteral("m2"));
    QVERIFY(old.isConnected());
}

void TestHostModules::prefixAddressing_data()
{
    QTest::addColumn<QString>("ref");
    QTest::addColumn<bool>("toSecond");
    // The first component created in a module gets id 1, in each module separately, so "m1.1" and
    // "m2.1" share a number and only the prefix tells them apart. Id 0 is the module itself.
    QTest::addColumn<int>("component");
    QTest::newRow("alias") << "m2.left" << true << 1;
    QTest::newRow("id") << "m2.1" << true << 1;
    QTest::newRow("#id") << "m2.#1" << true << 1;
    // The quotes go around the whole reference, prefix included, because the name has a space in
    // it.
    QTest::newRow("instance name") << "\"m2.Left motor\"" << true << 1;
    QTest::newRow("the module") << "m1.module" << false << 0;
    QTest::newRow("id 0") << "m1.0" << false << 0;
    QTest::newRow("#0") << "m2.#0" << true << 0;
    QTest::newRow("the first module's component 1") << "m1.1" << false << 1;
}

void TestHostModules::prefixAddressing()
{
    QFETCH(QString, ref);
    QFETCH(bool, toSecond);
    QFETCH(int, component);
    HostProcess host;
    QVERIFY(host.start(jsonArgs()));
    FakeModule a;
    FakeModule b;
    QVERIFY(arrive(a, instanceA, host, QStringLiteral("m1")));
    QVERIFY(arrive(b, instanceB, host, QStringLiteral("m2")));
    QVERIFY(run(host, QStringLiteral("create m1.Ev3DistanceSensor as front")).value("ok").toBool());
    QVERIFY(run(host, QStringLiteral("create m2.Ev3MotorControl as left name \"Left motor\""))
                .value("ok")
                .toBool());
    // Each create was one request to its own module. These counts are the base for the checks
    // below, where the get must add one to the module asked and none to the other.
    QCOMPARE(a.requests().size(), 1);
    QCOMPARE(b.requests().size(), 1);

    const QString command = QStringLiteral("get %1 name").arg(ref);
    const QJsonObject result = run(host, command);
    QVERIFY2(result.value("ok").toBool(), qPrintable(result.value("error").toString()));
    QCOMPARE(result.value("module").toString(),
             toSecond ? QStringLiteral("m2") : QStringLiteral("m1"));
    QCOMPARE(result.value("component").toInt(), component);
    FakeModule &asked = toSecond ? b : a;
    const FakeModule &other = toSecond ? a : b;
    QCOMPARE(asked.requests().size(), 2);
    QCOMPARE(other.requests().size(), 1);
    // Checked in the frame the module received and not only in the host's answer, so a reference
    // that is reported correctly but sent to the wrong component is noticed.
    QCOMPARE(requestComponent(asked.requests().last()), quint16(component));
    QCOMPARE(requestObject(asked.requests().last()), QByteArray("name"));
}

void TestHostModules::noPrefixWithSeveralFails()
{
    HostProcess host;
    QVERIFY(host.start(jsonArgs()));
    FakeModule a;
    FakeModule b;
    QVERIFY(arrive(a, instanceA, host, QStringLiteral("m1")));
    QVERIFY(arrive(b, instanceB, host, QStringLiteral("m2")));
    // One command of each kind that needs a module: creating, naming a component by id, and two
    // that take no component. All must give the same advice instead of picking a module.
    for (const QString &command :
         {QStringLiteral("create Ev3MotorControl as left"), QStringLiteral("get 1 name"),
          QStringLiteral("ping"), QStringLiteral("classes")}) {
        const QJsonObject result = run(host, command);
        QCOMPARE(result.value("ok"), QJsonValue(false));
        QCOMPARE(result.value("error").toString(),
                 QStringLiteral("2 modules are connected (m1 and m2): name the module, as in "
                                "m1.<component>, or choose one with 'use m1'"));
    }
    const QJsonObject unknown = run(host, QStringLiteral("get m3.1 name"));
    QCOMPARE(unknown.value("error").toString(),
             QStringLiteral("no module 'm3'; the modules are m1 and m2"));
    // The refusal comes before anything is sent: neither module has received a request, not even
    // the one that happens to be first.
    QCOMPARE(a.requests().size(), 0);
    QCOMPARE(b.requests().size(), 0);
    // Listing needs no choice: every module's components, each under its module's name.
    const QJsonArray all = run(host, QStringLiteral("components")).value("components").toArray();
    // One entry for each module, its own component 0, since the create above was refused and made
    // nothing.
    QCOMPARE(all.size(), 2);
    QCOMPARE(all.at(0).toObject().value("module").toString(), QStringLiteral("m1"));
    QCOMPARE(all.at(1).toObject().value("module").toString(), QStringLiteral("m2"));
}

void TestHostModules::useChoosesTheModule()
{
    HostProcess host;
    QVERIFY(host.start(jsonArgs()));
    FakeModule a;
    FakeModule b;
    QVERIFY(arrive(a, instanceA, host, QStringLiteral("m1")));
    QVERIFY(arrive(b, instanceB, host, QStringLiteral("m2")));
    QVERIFY(run(host, QStringLiteral("use m2")).value("ok").toBool());
    QVERIFY(run(host, QStringLiteral("create Ev3MotorControl as left")).value("ok").toBool());
    QVERIFY(run(host, QStringLiteral("set left inValue 30")).value("ok").toBool());
    // A prefix still wins over the module in use.
    QVERIFY(run(host, QStringLiteral("get m1.module brickState")).value("ok").toBool());
    // The module in use got the create and the set, which makes two; the get with the prefix m1
    // went to the other one and did not change the choice.
    QCOMPARE(a.requests().size(), 1);
    QCOMPARE(b.requests().size(), 2);
    const QJsonArray modules = run(host, QStringLiteral("modules")).value("modules").toArray();
    QCOMPARE(modules.at(1).toObject().value("use"), QJsonValue(true));

    QVERIFY(run(host, QStringLiteral("use none")).value("ok").toBool());
    // The same command worked a moment ago. With the choice taken back it is ambiguous again, even
    // though the alias 'left' exists in one module only.
    QCOMPARE(run(host, QStringLiteral("set left inValue 30")).value("ok"), QJsonValue(false));
    QVERIFY(run(host, QStringLiteral("use m7"))
                .value("error")
                .toString()
                .contains(QStringLiteral("no module 'm7'")));
    // Still the two requests from before: neither the refused set nor the failed 'use m7' sent
    // anything to m2.
    QCOMPARE(b.requests().size(), 2);
}

void TestHostModules::oneModuleNeedsNoPrefix()
{
    HostProcess host;
    QVERIFY(host.start(jsonArgs()));
    FakeModule a;
    QVERIFY(arrive(a, instanceA, host, QStringLiteral("m1")));
    QVERIFY(run(host, QStringLiteral("create Ev3MotorControl as left")).value("ok").toBool());
    QVERIFY(run(host, QStringLiteral("set left inValue 30")).value("ok").toBool());
    // The prefix works too.
    QVERIFY(run(host, QStringLiteral("set m1.left inValue 40")).value("ok").toBool());
    // The create, the set without a prefix and the set with one.
    QCOMPARE(a.requests().size(), 3);

    // A second module that came and went leaves the one connected in charge.
    FakeModule b;
    QVERIFY(arrive(b, instanceB, host, QStringLiteral("m2")));
    b.close();
    // Until the host has seen m2 leave, two modules are connected and a command without a prefix
    // is refused, so the set below must wait for this line.
    QVERIFY(!host.waitFor(QStringLiteral("disconnected"), {{"module", "m2"}}).isEmpty());
    QVERIFY(run(host, QStringLiteral("set left inValue 50")).value("ok").toBool());
    QCOMPARE(a.requests().size(), 4);
}

void TestHostModules::moduleObjectsAreComponentZero()
{
    HostProcess host;
    QVERIFY(host.start(jsonArgs()));
    FakeModule a;
    // Done step by step instead of with arrive(), which waits for "ready": the component line
    // wanted here belongs to the introduction that comes before it.
    a.speakVersion2(instanceA);
    QVERIFY(a.connectTo(host.port()));
    a.introduce();
    const QJsonObject own = host.waitFor(QStringLiteral("component"));
    QCOMPARE(own.value("component").toInt(), 0);
    QCOMPARE(own.value("class").toString(), QStringLiteral("module"));
    const QJsonObject ready = host.waitFor(QStringLiteral("ready"));
    // Component 0 is the module's own, not a component the host created.
    QCOMPARE(ready.value("live").toInt(), 0);

    for (const QString &ref :
         {QStringLiteral("module"), QStringLiteral("0"), QStringLiteral("#0")}) {
        const QJsonObject listed = run(host, QStringLiteral("components ") + ref);
        QVERIFY2(listed.value("ok").toBool(), qPrintable(ref));
        QCOMPARE(listed.value("components").toArray().at(0).toObject().value("component").toInt(),
                 0);
    }
    const QJsonObject set = run(host, QStringLiteral("set m1.module brick 0016533F0C1E"));
    QVERIFY2(set.value("ok").toBool(), qPrintable(set.value("error").toString()));
    // The whole frame, byte for byte. The first number, 1d or 29, counts what follows it: 1 + 4 +
    // 2 + 4 bytes, then the name length 05 and "brick", then 12 bytes of value. The component
    // field is 0000, the module itself, and the value has no length of its own in front.
    QCOMPARE(a.requests().last(),
             hex("1d000000 12 01000000 0000 00000000 05627269636b") + "0016533F0C1E");
    QCOMPARE(run(host, QStringLiteral("get module brick")).value("value").toString(),
             QStringLiteral("0016533F0C1E"));
    // 'bricks' is one character away from the wrong name and 'brick' two, so the nearer one has to
    // be suggested.
    const QJsonObject wrong = run(host, QStringLiteral("get module bricks2"));
    QVERIFY(wrong.value("error").toString().contains(
        QStringLiteral("in component module (the module's own objects); did you mean 'bricks'?")));

    // An event of component 0 updates it.
    a.sendEvent(0, "brickState", "Connected");
    const QJsonObject event = host.waitFor(QStringLiteral("event"));
    QCOMPARE(event.value("component").toInt(), 0);
    QCOMPARE(event.value("module").toString(), QStringLiteral("m1"));
    QCOMPARE(event.value("value").toString(), QStringLiteral("Connected"));
    const QJsonObject matched
        = run(host, QStringLiteral("wait-value module brickState == Connected"));
    // False means that the wait ended at once on the value already known from the event above, and
    // not on a new event.
    QCOMPARE(matched.value("event"), QJsonValue(false));

    // The module answers a Destroy of its own objects with error 4.
    QCOMPARE(run(host, QStringLiteral("destroy module")).value("code").toInt(), 4);
}

void TestHostModules::modulesListsTheBricks()
{
    HostProcess host;
    // No --json here: this test reads the text meant for people, so it waits for pieces of text
    // instead of JSON lines.
    QVERIFY(host.start({QStringLiteral("--port"), QStringLiteral("0")}));
    FakeModule a;
    FakeModule b;
    a.speakVersion2(instanceA);
    b.speakVersion2(instanceB);
    QVERIFY(a.connectTo(host.port()));
    a.introduce();
    // The first module must be ready before the second connects, or the names m1 and m2 could
    // change places.
    QVERIFY(host.waitForText(QStringLiteral("module Ev3LegoModule ready")));
    QVERIFY(b.connectTo(host.port()));
    b.introduce();
    QVERIFY(host.waitForText(QStringLiteral("module Ev3LegoModule (m2) ready")));
    a.sendEvent(0, "brickState", "Connected");
    a.sendEvent(0, "battery", floatBytes(8.125f));
    a.sendEvent(0, "batteryLevel", floatBytes(93.0f));
    a.sendEvent(0, "roundTrip", floatBytes(5.25f));
    // The round trip was sent last and one connection keeps its order, so once this event is shown
    // the three before it have been handled too. The event shows the value in full; the list below
    // rounds it.
    QVERIFY(host.waitForText(QStringLiteral("event m1.module roundTrip = 5.25")));
    host.send(QStringLiteral("use m2"));
    host.send(QStringLiteral("modules"));
    QVERIFY(host.waitForText(QStringLiteral("(in use)")));
    const QString text = host.text();
    // 8.125 and 5.25 lie exactly halfway and are exact as floats, so 8.13 and 5.3 show that halves
    // are rounded up; rounding to the even digit would give 8.12 and 5.2.
    QVERIFY2(text.contains(QStringLiteral(": Ev3LegoModule, protocol 2, instance ") + instanceA
                           + QStringLiteral("; brick Connected, battery 8.13 V, 93 %, round trip "
                                            "5.3 ms\n")),
             qPrintable(text));
    // The second module has sent no battery or round trip values, so its entry goes straight from
    // the brick's state to the mark of the module in use.
    QVERIFY2(text.contains(QStringLiteral(": Ev3LegoModule, protocol 2, instance ") + instanceB
                           + QStringLiteral("; brick Searching (in use)\n")),
             qPrintable(text));
    // The text stops at the colon because the port of the module's end is different on each run.
    QVERIFY(text.contains(QStringLiteral("\nm1 connected from 127.0.0.1:")));

    // What a module that is away last said of its brick is shown as that.
    b.close();
    QVERIFY(host.waitForText(QStringLiteral("module m2 disconnected: ")));
    host.send(QStringLiteral("modules"));
    QVERIFY2(host.waitForText(
                 QStringLiteral("m2 not connected: Ev3LegoModule, protocol 2, instance ")
                 + instanceB + QStringLiteral("; when last heard: brick Searching (in use)\n")),
             qPrintable(host.text()));
}

void TestHostModules::eventsOfBothModules()
{
    HostProcess host;
    QVERIFY(host.start(jsonArgs()));
    FakeModule a;
    FakeModule b;
    QVERIFY(arrive(a, instanceA, host, QStringLiteral("m1")));
    QVERIFY(arrive(b, instanceB, host, QStringLiteral("m2")));
    QVERIFY(run(host, QStringLiteral("create m1.Ev3DistanceSensor as front")).value("ok").toBool());
    QVERIFY(run(host, QStringLiteral("create m2.Ev3DistanceSensor as front")).value("ok").toBool());

    // Sent without run(), which would block until the result, and the result needs the events sent
    // further down.
    host.send(QStringLiteral("wait-value m2.front distance == 9"));
    // The host must have taken up the command before the events are sent. Otherwise the wait could
    // find 9 as the last known value and end at once, with "event" false.
    QVERIFY(
        !host.waitFor(QStringLiteral("command"), {{"command", "wait-value m2.front distance == 9"}})
             .isEmpty());
    // The same component id and value in the first module does not end a wait on the second.
    a.sendEvent(1, "distance", floatBytes(9));
    const QJsonObject first = host.waitFor(QStringLiteral("event"));
    QCOMPARE(first.value("module").toString(), QStringLiteral("m1"));
    QCOMPARE(first.value("value").toDouble(), 9.0);
    b.sendEvent(1, "distance", floatBytes(9));
    const QJsonObject second = host.waitFor(QStringLiteral("event"));
    QCOMPARE(second.value("module").toString(), QStringLiteral("m2"));
    const QJsonObject matched = host.result(QStringLiteral("wait-value m2.front distance == 9"));
    QVERIFY(matched.value("ok").toBool());
    QCOMPARE(matched.value("module").toString(), QStringLiteral("m2"));
    QCOMPARE(matched.value("event"), QJsonValue(true));
    // Had the first event ended the wait, the result would stand before it.
    QVERIFY(host.lines().indexOf(matched) > host.lines().indexOf(second));

    // Each module's last known value is its own.
    const QJsonArray all = run(host, QStringLiteral("components")).value("components").toArray();
    // Two for each module: its own component 0 and the sensor created above, both under the same
    // alias in different modules.
    QCOMPARE(all.size(), 4);
}

void TestHostModules::waitForSeveralModules()
{
    HostProcess host;
    QVERIFY(host.start(jsonArgs()));
    FakeModule a;
    QVERIFY(arrive(a, instanceA, host, QStringLiteral("m1")));
    // Only one module is there, so this runs into its time limit; the error counts and names those
    // that did arrive.
    const QJsonObject short_ = run(host, QStringLiteral("wait-modules 2 100ms"));
    QCOMPARE(short_.value("error").toString(),
             QStringLiteral("1 of 2 modules connected and introduced within 100 ms (m1)"));

    // Sent on its own and its echo awaited, so that the wait is under way when the second module
    // connects. The 10 s are only an upper limit, as the wait ends when m2 is ready.
    host.send(QStringLiteral("wait-modules 2 10s"));
    QVERIFY(
        !host.waitFor(QStringLiteral("command"), {{"command", "wait-modules 2 10s"}}).isEmpty());
    FakeModule b;
    QVERIFY(arrive(b, instanceB, host, QStringLiteral("m2")));
    const QJsonObject both = host.result(QStringLiteral("wait-modules 2 10s"));
    QVERIFY(both.value("ok").toBool());
    // The arrays are compared in order, so the names must be listed by arrival.
    QCOMPARE(both.value("modules").toArray(), QJsonArray({"m1", "m2"}));
    // wait-module keeps its meaning: any one module, at once.
    QVERIFY(run(host, QStringLiteral("wait-module 100ms")).value("ok").toBool());
}

void TestHostModules::secondModuleAnnounced()
{
    HostProcess host;
    QVERIFY(host.start({QStringLiteral("--port"), QStringLiteral("0")}));
    FakeModule a;
    FakeModule b;
    a.speakVersion2(instanceA);
    b.speakVersion2(instanceB);
    QVERIFY(a.connectTo(host.port()));
    a.introduce();
    QVERIFY(host.waitForText(QStringLiteral("module Ev3LegoModule ready")));
    // The first module alone is shown as ever: no name, no announcement.
    QVERIFY(!host.text().contains(QStringLiteral("m1")));
    // Component 0 is not counted among the live components but mentioned apart, so a module on
    // which nothing was created shows 0.
    QVERIFY(host.text().contains(QStringLiteral("0 live components and its own objects")));
    QVERIFY(host.text().contains(QStringLiteral("component 0 (module) the module's own objects")));
    QVERIFY(b.connectTo(host.port()));
    b.introduce();
    QVERIFY(host.waitForText(QStringLiteral("module Ev3LegoModule (m2) ready")));
    const QString text = host.text();
    QVERIFY2(text.contains(QStringLiteral("\nm2 is a new module: Ev3LegoModule from 127.0.0.1:")),
             qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral(", instance %1; 2 modules connected (m1, m2); name its "
                                          "components m2.<component>, or 'use m2'\n")
                               .arg(instanceB)),
             qPrintable(text));
    QVERIFY(
        host.text().contains(QStringLiteral("component 0 (m2.module) the module's own objects")));
    // The first module's events carry its name now, although it was shown without one while it was
    // alone.
    a.sendEvent(0, "brickState", "Connected");
    QVERIFY(host.waitForText(QStringLiteral("event m1.module brickState = \"Connected\"")));
}

void TestHostModules::unknownVersionAndBadInstance_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("instance");
    QTest::addColumn<QString>("warning");
    // The warning is looked for as a part of the message, so a row may give just the piece that
    // matters to it. An unknown version is tried from both sides of the known range, 3 above and 0
    // below.
    QTest::newRow("version 3") << 3 << instanceA
                               << "the module speaks protocol version 3, which this host does not "
                                  "know (it speaks 1 to 2); going on as for version 2";
    QTest::newRow("version 0") << 0 << instanceA << "protocol version 0, which this host";
    QTest::newRow("not a UUID") << 2 << "robot-7"
                                << "the module's instance id \"robot-7\" is not a UUID; it is "
                                   "taken as none";
}

void TestHostModules::unknownVersionAndBadInstance()
{
    QFETCH(int, version);
    QFETCH(QString, instance);
    QFETCH(QString, warning);
    HostProcess host;
    QVERIFY(host.start(jsonArgs()));
    FakeModule a;
    a.speakVersion2(instance);
    // The Hello is put together by hand, as introduce() offers no way here to give a version of
    // the test's own. The version goes in twice, in the JSON and in the two bytes before it.
    QJsonObject json = FakeModule::catalogue(int(a.components.size()));
    json.insert("protocol", version);
    json.insert("instance", instance);
    QByteArray hello(2, '\0');
    // Little-endian: version 3 becomes the bytes 03 00, directly followed by the compact JSON.
    qToLittleEndian(quint16(version), hello.data());
    hello += QJsonDocument(json).toJson(QJsonDocument::Compact);
    QVERIFY(a.connectTo(host.port()));
    // Hello and component 0 go out in one write, with the Hello first, because packets that come
    // before it are dropped.
    a.send(FakeModule::frame(0x01, hello) + FakeModule::componentPacket(0, a.components.value(0)));
    const QJsonObject warned = host.waitFor(QStringLiteral("warning"));
    QVERIFY2(warned.value("message").toString().contains(warning),
             qPrintable(warned.value("message").toString()));
    // The module is still usable.
    QVERIFY(!host.waitFor(QStringLiteral("ready")).isEmpty());
    QVERIFY(run(host, QStringLiteral("get module brickState")).value("ok").toBool());
}

// A connection belongs to no module until its Hello: what it sends before
// is dropped, and no module is made up for it.
void TestHostModules::packetsBeforeHelloDropped()
{
    HostProcess host;
    QVERIFY(host.start(jsonArgs()));
    FakeModule a;
    a.speakVersion2(instanceA);
    // Connected but not introduced: the event below is sent in just this state.
    QVERIFY(a.connectTo(host.port()));
    a.sendEvent(0, "brickState", "Connected");
    QCOMPARE(host.waitFor(QStringLiteral("warning")).value("message").toString(),
             QStringLiteral("Event packet from a module that has not said Hello; dropped"));
    const QJsonObject early = run(host, QStringLiteral("modules"));
    // The connection is counted as unintroduced but has no entry and no name, so an early packet
    // does not use up m1.
    QCOMPARE(early.value("modules").toArray().size(), 0);
    QCOMPARE(early.value("unintroduced").toInt(), 1);
    QCOMPARE(run(host, QStringLiteral("get module brickState")).value("error").toString(),
             QStringLiteral("the module has not finished its introduction (try wait-module)"));
    a.introduce();
    QVERIFY(!host.waitFor(QStringLiteral("ready")).isEmpty());
    // The value is the one the module itself holds; the Connected from the dropped event has left
    // no trace.
    QCOMPARE(run(host, QStringLiteral("get module brickState")).value("value").toString(),
             QStringLiteral("Searching"));
}

// A main function without a GUI: QCoreApplication is enough for the event loop that sockets and
// processes need, and no display is required. The moc file is included after it because the class
// with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestHostModules)
#include "tst_hostmodules.moc"
