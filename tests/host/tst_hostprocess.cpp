/*
 * Runs the real ev3-host program as a child process and plays the module's side of its TCP
 * protocol from within the test, then compares what the host prints, sends and exits with against
 * fixed expectations. Commands go in through standard input or a script file, packets travel over
 * a local socket, and output is matched as JSON objects or plain text. A typical test starts the
 * host, connects the fake module, has it introduce itself, waits for the host's "ready" line and
 * then sends commands. Input, socket and output are separate channels with no order between them,
 * so tests wait for a printed line or a received request before they take a step that depends on
 * it.
 */
#include "fakemodule.h"
#include "hostprocess.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QTest>
#include <QtEndian>

#include <csignal>
#include <ctime>
#include <memory>

namespace {

// JSON numbers are doubles, and the class id 3456134066 is above the largest signed 32-bit value,
// 2147483647, so it is compared as a double and not through toInt().
const QJsonValue motorClass = double(FakeModule::MotorClass);

// The requests of the protocol page's worked exchange, and its Error answer.
const QByteArray docCreate = hex("0d000000 10 01000000 b26b00ce 6c656674");
// Integers are little-endian and the first four bytes count what follows them. Here 0x17 is 23:
// type 1, request id 4, component 2, selector 4, name length 1, "inValue" 7, and the float 4. The
// bytes 00004842 are 0x42480000, which is 50.0.
const QByteArray docWrite = hex("17000000 12 02000000 0100 00000000 07696e56616c7565 00004842");
// A read has the layout of a write without the value: 1 + 4 + 2 + 4 + 1 + 5 for "portA" gives 17,
// or 0x11.
const QByteArray docRead = hex("11000000 13 03000000 0100 00000000 05706f727441");
// An answer repeats the id of the request it belongs to, here 4, followed by a two-byte error
// code, also 4, and the text without a length of its own: 1 + 4 + 2 + 20 characters is 27, or
// 0x1b.
const QByteArray docError
    = hex("1b000000 ff 04000000 0400 556e6b6e6f776e20636f6d706f6e656e7420392e");

// Port 0 lets the system choose a free port, so a run cannot collide with a port already in use;
// the tests ask the host object for the number it got.
QStringList jsonArgs(const QStringList &more = QStringList())
{
    return QStringList{QStringLiteral("--json"), QStringLiteral("--port"), QStringLiteral("0")}
    + more;
}

// A script file that lives as long as the test function.
std::unique_ptr<QTemporaryFile> script(const QString &text)
{
    // The file is deleted with its QTemporaryFile object, so the caller has to hold the pointer
    // until the host process has read the script.
    auto file = std::make_unique<QTemporaryFile>();
    if (file->open()) {
        file->write(text.toUtf8());
        // Another process reads the file by name, so the text must leave this object's buffer
        // before the host starts.
        file->flush();
    }
    return file;
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data fills the
// table for the slot of the same name, which then runs once for each row. The tests share no
// state: each starts its own host process.
class TestHostProcess : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // These first slots cover what the host prints and sends when all goes well; the later ones
    // cover waits, broken packets, lost connections, process end and the command line.
    void introductionPrinted();
    void readableIntroduction();
    void documentedExchange();
    void aliasAndInstanceName();
    void mistakesExplained_data();
    void mistakesExplained();
    void waitSucceedsOnMatchingEvent();
    void waitTakesTheEventBeforeItOnce();
    void waitTimesOut_data();
    void waitTimesOut();
    void malformedPacketSurvived_data();
    void malformedPacketSurvived();
    void oversizedPacketDropsConnection();
    void reconnectReintroduces();
    void requestFailsWhenModuleLeaves();
    void endOfInputRunsPendingCommands();
    void signalEndsCleanly_data();
    void signalEndsCleanly();
    void exitDestroysWhatItCreated_data();
    void exitDestroysWhatItCreated();
    void exitCodes_data();
    void exitCodes();
    void cannotListen();
    void helpListsEveryCommand();
    void defaultPort();
    void monotonicStamps();

private:
    // Connects the module and waits for the host to have heard its whole introduction.
    static bool introduce(FakeModule &module, HostProcess &host);
    // A distance sensor as 'd'.
    static bool createSensor(HostProcess &host);
};

// Returns false if the connection fails or no "ready" line comes, so callers wrap it in QVERIFY.
// It also moves the output position past "ready"; a test that wants to look at the "hello" or
// "component" lines calls connectTo and introduce itself.
bool TestHostProcess::introduce(FakeModule &module, HostProcess &host)
{
    if (!module.connectTo(host.port()))
        return false;
    module.introduce();
    return !host.waitFor(QStringLiteral("ready")).isEmpty();
}

// Needs an introduced module, because the class name is looked up in the catalogue the module
// sent. On a fresh module the sensor becomes component 1, the number the tests then use in
// sendEvent.
bool TestHostProcess::createSensor(HostProcess &host)
{
    host.send(QStringLiteral("create Ev3DistanceSensor as d"));
    return host.result(QStringLiteral("create Ev3DistanceSensor as d")).value("ok").toBool();
}

void TestHostProcess::introductionPrinted()
{
    HostProcess host;
    QVERIFY(host.start(jsonArgs()));
    FakeModule module;
    // A component that was there before the host connected. It has to be inserted before
    // introduce(), which is when the module tells what it holds.
    FakeModule::Component kept;
    kept.classId = FakeModule::MotorClass;
    // Each entry gives name, type code, flags and value bytes. The three cover a text, an object
    // that has no value to report, and a bool whose single zero byte must come out as false.
    kept.objects = {{"name", 5, 0x0e, "kept"},
                    {"inValue", 4, 0x05, QByteArray()},
                    {"portA", 1, 0x0e, QByteArray(1, '\0')}};
    module.components.insert(4, kept);
    QVERIFY(module.connectTo(host.port()));
    module.introduce();

    // The waits follow the order of the introduction: hello, then the component, then ready.
    const QJsonObject hello = host.waitFor(QStringLiteral("hello"));
    QCOMPARE(hello.value("module").toString(), QStringLiteral("Ev3LegoModule"));
    QCOMPARE(hello.value("version").toInt(), 1);
    QCOMPARE(hello.value("live").toInt(), 1);
    const QJsonArray classes = hello.value("catalogue").toObject().value("components").toArray();
    QCOMPARE(classes.size(), 2);
    QCOMPARE(classes.at(0).toObject().value("name").toString(), QStringLiteral("Ev3MotorControl"));
    QCOMPARE(classes.at(0).toObject().value("classId"), motorClass);

    const QJsonObject component = host.waitFor(QStringLiteral("component"));
    QCOMPARE(component.value("component").toInt(), 4);
    QCOMPARE(component.value("class").toString(), QStringLiteral("Ev3MotorControl"));
    const QJsonArray objects = component.value("objects").toArray();
    QCOMPARE(objects.size(), 3);
    QCOMPARE(objects.at(0).toObject().value("value").toString(), QStringLiteral("kept"));
    // An object without a value has no "value" key at all; a null or a zero would read as a real
    // reading.
    QVERIFY(!objects.at(1).toObject().contains("value"));
    // Comparing with QJsonValue(false) checks the type too. toBool() would also give false for a
    // missing key or a number.
    QCOMPARE(objects.at(2).toObject().value("value"), QJsonValue(false));
    QCOMPARE(objects.at(2).toObject().value("flags").toInt(), 0x0e);

    QCOMPARE(host.waitFor(QStringLiteral("ready")).value("live").toInt(), 1);
    // A class name narrows the listing to that class: the catalogue holds two, the answer one.
    host.send(QStringLiteral("classes Ev3DistanceSensor"));
    const QJsonObject listed = host.result(QStringLiteral("classes Ev3DistanceSensor"));
    QVERIFY(listed.value("ok").toBool());
    QCOMPARE(listed.value("classes").toArray().size(), 1);
    host.send(QStringLiteral("components"));
    const QJsonObject live = host.result(QStringLiteral("components"));
    QCOMPARE(live.value("components").toArray().size(), 1);
    QCOMPARE(live.value("components").toArray().at(0).toObject().value("component").toInt(), 4);
}

void TestHostProcess::readableIntroduction()
{
    HostProcess host;
    // Without --json the host writes text for people, so this test searches the whole text instead
    // of waiting for JSON objects.
    QVERIFY(host.start({QStringLiteral("--port"), QStringLiteral("0")}));
    FakeModule module;
    module.components.insert(
        4,
        {FakeModule::DistanceClass,
         {{"name", 5, 0x0e, "front"}, {"distance", 4, 0x03, floatBytes(42.5f)}}});
    QVERIFY(module.connectTo(host.port()));
    module.introduce();
    QVERIFY(host.waitForText(QStringLiteral("module Ev3LegoModule ready")));
    const QString text = host.text();
    // The class id is shown in decimal and hexadecimal: 3456134066 is 0xce006bb2, the bytes
    // b26b00ce of the Create packet read as little-endian.
    QVERIFY2(text.contains(QStringLiteral("class 3456134066 (0xce006bb2) Ev3MotorControl")),
             qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("min=-100 max=100")));
    QVERIFY(text.contains(QStringLiteral("text1=\"poll period in ms\" number=7")));
    // No alias was given on this host, so the component is labelled by its number, "#4".
    QVERIFY(text.contains(QStringLiteral("component 4 (#4) Ev3DistanceSensor")));
    QVERIFY(text.contains(QStringLiteral("\"front\"")));
    QVERIFY(text.contains(QStringLiteral("42.5")));
    // The name "front" was never set by a command here. The host knows it from the value of the
    // component's "name" object in the introduction.
    host.send(QStringLiteral("get front distance"));
    // The answer labels the component "#4" although the command used its instance name.
    QVERIFY(host.waitForText(QStringLiteral("#4 distance = 42.5")));
}

// The worked exchange of the protocol page, byte for byte: a script
// creates a motor named "left", sets its power to 50.0, reads portA back,
// then asks for component 9, which does not exist.
void TestHostProcess::documentedExchange()
{
    // The script starts to run at once, before a module is there, so its first command has to be
    // wait-module.
    const auto file = script(QStringLiteral("wait-module 5s\n"
                                            "create Ev3MotorControl as left\n"
                                            "set left inValue 50\n"
                                            "get left portA\n"
                                            "get 9 portA as bool\n"
                                            "echo not reached\n"));
    HostProcess host;
    QVERIFY(host.start(jsonArgs({QStringLiteral("--script"), file->fileName()})));
    FakeModule module;
    // Set before connecting, because the script goes on as soon as the module is ready. Returning
    // true tells the fake that the request has been dealt with; false leaves it to the fake's
    // usual answer.
    module.onRequest = [&module](const QByteArray &request) {
        // Byte 4 is the type, after the four length bytes, and bytes 9 and 10 are the component,
        // after the four-byte request id. Only a read of component 9 gets the Error; the read of
        // component 1 before it is answered as usual.
        if (request.at(4) != char(0x13) || request.mid(9, 2) != hex("0900"))
            return false;
        module.send(docError);
        return true;
    };
    QVERIFY(module.connectTo(host.port()));
    module.introduce();

    QVERIFY(module.waitForRequests(1));
    // "as left" also sends "left" as the instance name, since the command gives no other name.
    QCOMPARE(module.requests().at(0), docCreate);
    const QJsonObject created = host.result(QStringLiteral("create Ev3MotorControl as left"));
    QVERIFY(created.value("ok").toBool());
    QCOMPARE(created.value("component").toInt(), 1);
    QCOMPARE(created.value("alias").toString(), QStringLiteral("left"));

    // The script sends one request after the other, so once three have arrived the second and
    // third are the write and the read.
    QVERIFY(module.waitForRequests(3));
    QCOMPARE(module.requests().at(1), docWrite);
    QCOMPARE(module.requests().at(2), docRead);
    const QJsonObject read = host.result(QStringLiteral("get left portA"));
    QCOMPARE(read.value("value"), QJsonValue(true));
    QCOMPARE(read.value("set"), QJsonValue(true));

    // The module's answer to the fourth request is the page's Error packet.
    QVERIFY(module.waitForRequests(4));
    // The host has heard of no component 9, yet with a number and an explicit type the read still
    // goes out, and the module is the one to refuse it.
    QCOMPARE(module.requests().at(3), hex("11000000 13 04000000 0900 00000000 05706f727441"));
    const QJsonObject failed = host.result(QStringLiteral("get 9 portA as bool"));
    QCOMPARE(failed.value("ok"), QJsonValue(false));
    QCOMPARE(failed.value("code").toInt(), 4);
    QCOMPARE(failed.value("text").toString(), QStringLiteral("Unknown component 9."));
    // A failing command ends a script without --keep-going, and the exit code becomes 1.
    QCOMPARE(host.waitForExit(), 1);
    QVERIFY(!host.text().contains(QStringLiteral("not reached")));
}

void TestHostProcess::aliasAndInstanceName()
{
    HostProcess host;
    QVERIFY(host.start(jsonArgs()));
    FakeModule module;
    QVERIFY(introduce(module, host));

    // An alias and a name together: the alias stays with the host and only "Front sensor" goes out
    // in the Create packet.
    host.send(QStringLiteral("create Ev3DistanceSensor as front name \"Front sensor\""));
    host.send(QStringLiteral("create 0x5d150001"));
    host.send(QStringLiteral("set front timeout 250"));
    // The quotes hold a name and a value with spaces together as one word each.
    host.send(QStringLiteral("set \"Front sensor\" timeout:text1 \"every quarter second\""));
    host.send(QStringLiteral("destroy #2"));
    host.send(QStringLiteral("destroy front"));
    host.send(QStringLiteral("get front timeout"));
    // Seven commands but six requests, because the last one names a component that no longer
    // exists and fails inside the host.
    QVERIFY(module.waitForRequests(6));
    const QVector<QByteArray> &r = module.requests();
    // The name needs no length byte because it runs to the end of the packet: 1 + 4 + 4 + 12
    // characters is 21, or 0x15. The class id 0x5d150001 goes out as 0100155d.
    QCOMPARE(r.at(0), hex("15000000 10 01000000 0100155d") + "Front sensor");
    // With neither alias nor name the packet ends after the class id, and the component gets
    // number 2.
    QCOMPARE(r.at(1), hex("09000000 10 02000000 0100155d"));
    // The catalogue makes "timeout" an integer, so 250 goes out as fa000000 and not as a float.
    QCOMPARE(r.at(2), hex("17000000 12 03000000 0100 00000000 0774696d656f7574 fa000000"));
    // The selector "text1" travels as 5 where a plain value has 0, and its text fills the rest of
    // the packet: 19 + 20 characters is 39, or 0x27.
    QCOMPARE(r.at(3),
             hex("27000000 12 04000000 0100 05000000 0774696d656f7574") + "every quarter second");
    // A component can be named as "#2" by its number; the last two bytes carry it.
    QCOMPARE(r.at(4), hex("07000000 11 05000000 0200"));
    QCOMPARE(r.at(5), hex("07000000 11 06000000 0100"));
    // A destroyed component takes its alias with it.
    const QJsonObject stale = host.result(QStringLiteral("get front timeout"));
    QCOMPARE(stale.value("ok"), QJsonValue(false));
    QVERIFY(stale.value("error").toString().contains(QStringLiteral("no component 'front'")));
    // The refused command must not have reached the module, so the count is still six.
    QCOMPARE(module.requests().size(), 6);
}

void TestHostProcess::mistakesExplained_data()
{
    QTest::addColumn<QString>("commands");
    // Lines the readable output must hold, each whole.
    QTest::addColumn<QStringList>("lines");
    // Port warnings printed in all; request frames the module received.
    QTest::addColumn<int>("warnings");
    // The create commands count too, so a row whose second command is refused by the host has 1
    // here, and one where it goes out has 2.
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("exitCode");

    // Each of these lines sends one Create request, and the alias it gives is the name the
    // expected messages use.
    const QString motor = QStringLiteral("create Ev3MotorControl as m\n");
    const QString sensor = QStringLiteral("create Ev3DistanceSensor as d\n");
    QTest::newRow("unknown object, another case")
        << motor + "set m invalue 40"
        << QStringList{"error: no object 'invalue' in component m (Ev3MotorControl); "
                       "did you mean 'inValue'?"}
        << 0 << 1 << 1;
    QTest::newRow("unknown object, close names")
        << motor + "get m portC"
        << QStringList{"error: no object 'portC' in component m (Ev3MotorControl); "
                       "did you mean 'portA' or 'portB'?"}
        << 0 << 1 << 1;
    QTest::newRow("unknown object, nothing close")
        << sensor + "wait d colour == 3"
        << QStringList{"error: no object 'colour' in component d (Ev3DistanceSensor)"} << 0 << 1
        << 1;
    // With "as hex" the object name is not checked against the catalogue, so the misspelt write
    // reaches the module and its own error 5 is what the user sees.
    QTest::newRow("unknown object, raw bytes go out")
        << motor + "set m invalue 00004842 as hex"
        << QStringList{"error: the module answered error 5: Unknown object invalue."} << 0 << 2
        << 1;
    QTest::newRow("no value") << motor + "set m inValue"
                              << QStringList{"error: set m inValue: no value given"} << 0 << 1 << 1;
    QTest::newRow("no value, a type")
        << motor + "set m inValue as float" << QStringList{"error: set m inValue: no value given"}
        << 0 << 1 << 1;
    // The create before the faulty line still runs, hence one request; the line itself sends
    // nothing.
    QTest::newRow("a bad line runs nothing")
        << motor + "set m inValue 50 as"
        << QStringList{"error: usage: set <component> <object>[:<selector>] <value> [as <type>]"}
        << 0 << 1 << 1;
    QTest::newRow("unknown class, a prefix")
        << "create Ev3Motor"
        << QStringList{"error: no class 'Ev3Motor'; did you mean 'Ev3MotorControl'?"} << 0 << 0
        << 1;
    QTest::newRow("unknown class, a typo")
        << "create Ev3DistanseSensor"
        << QStringList{"error: no class 'Ev3DistanseSensor'; did you mean 'Ev3DistanceSensor'?"}
        << 0 << 0 << 1;
    QTest::newRow("unknown class, nothing close")
        << "classes Blinker"
        << QStringList{"error: no class 'Blinker'; the classes are Ev3MotorControl and "
                       "Ev3DistanceSensor"}
        << 0 << 0 << 1;
    QTest::newRow("unknown component, an alias close")
        << motor + "set mm inValue 5"
        << QStringList{"error: no component 'mm': not an alias, a component id or the instance "
                       "name of a live component; did you mean 'm'?"}
        << 0 << 1 << 1;
    QTest::newRow("above the maximum")
        << motor + "set m inValue 150" << QStringList{"error: inValue 150 is outside -100 to 100"}
        << 0 << 1 << 1;
    QTest::newRow("below the minimum")
        << sensor + "set d port 0" << QStringList{"error: port 0 is outside 1 to 4"} << 0 << 1 << 1;
    // Both NaN < -100 and NaN > 100 are false, so a test for being outside the range would let NaN
    // through; the bounds have to be checked in a way that refuses it.
    QTest::newRow("NaN") << motor + "set m inValue nan"
                         << QStringList{"error: inValue nan is outside -100 to 100"} << 0 << 1 << 1;
    // Choosing another type with "as" does not lift the limits; only raw bytes do, as a later row
    // shows.
    QTest::newRow("another type, still bounded")
        << sensor + "set d port 5 as uint" << QStringList{"error: port 5 is outside 1 to 4"} << 0
        << 1 << 1;
    // The limits belong to the range: both writes go out, which with the create makes three
    // requests.
    QTest::newRow("on the bounds") << motor + "set m inValue -100\nset m inValue 100"
                                   << QStringList{"set m inValue = 100"} << 0 << 3 << 0;
    // The bytes 00001643 are 0x43160000, the float 150.0. The same number is refused when written
    // as 150, but raw bytes skip the range check.
    QTest::newRow("raw bytes beyond the bounds")
        << motor + "set m inValue 00001643 as hex" << QStringList{"set m inValue = 00001643"} << 0
        << 2 << 0;
    // The "components" command adds no request, as the host answers from its own record. Writing
    // the text1 selector leaves the value of timeout at 20.
    QTest::newRow("components shows what set stored")
        << sensor + "set d port 3\nset d timeout 20\nset d timeout:text1 ignored\ncomponents d"
        << QStringList{"      port                   int   3",
                       "      timeout                int   20"}
        << 0 << 4 << 0;
    // A new sensor starts on port 1, so the second one collides without any set. A port warning is
    // not a failure, and the exit code stays 0.
    QTest::newRow("two sensors, one port, on create")
        << sensor + "create Ev3DistanceSensor as e"
        << QStringList{"warning: d and e are both on input port 1"} << 1 << 2 << 0;
    // d has left port 1 before e is created there, so the create gives no warning and only the
    // last set does.
    QTest::newRow("two sensors, one port, on set")
        << sensor + "set d port 2\ncreate Ev3DistanceSensor as e\nset e port 2"
        << QStringList{"warning: d and e are both on input port 2"} << 1 << 4 << 0;
    // The third sensor causes one new warning naming all three, so the total is two and not one
    // for each pair.
    QTest::newRow("three sensors")
        << sensor + "create Ev3DistanceSensor as e\ncreate Ev3DistanceSensor as f"
        << QStringList{"warning: d and e are both on input port 1",
                       "warning: d, e and f are all on input port 1"}
        << 2 << 3 << 0;
    // Both motors start on port A, which gives the first warning when n is created. n then moves
    // to port B, and the second warning comes when m takes B as well. The write to inValue in
    // between changes no port and must not repeat a warning.
    QTest::newRow("two motors, one port")
        << motor
            + "create Ev3MotorControl as n\nset n portA false\nset n portB true\n"
              "set m inValue 5\nset m portB true"
        << QStringList{"warning: m and n are both on output port A",
                       "warning: m and n are both on output port B"}
        << 2 << 6 << 0;
    // Input and output ports are counted apart, so a sensor on input port 1 does not clash with a
    // motor.
    QTest::newRow("a motor and a sensor share nothing")
        << motor + sensor + "set d port 1" << QStringList{"set d port = 1"} << 0 << 3 << 0;
}

// Each mistake gets its own message, in the words a user reads, and a value
// the host refuses never reaches the module.
void TestHostProcess::mistakesExplained()
{
    QFETCH(QString, commands);
    QFETCH(QStringList, lines);
    QFETCH(int, warnings);
    QFETCH(int, requests);
    QFETCH(int, exitCode);
    // The wait in front lets the script start before the module has connected; it sends no request
    // and so does not disturb the counts.
    const auto file = script(QStringLiteral("wait-module 5s\n") + commands + QLatin1Char('\n'));
    HostProcess host;
    // Only the script's requests count: the components stay at the end.
    QVERIFY(host.start({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--script"),
                        file->fileName(), QStringLiteral("--keep-components")}));
    FakeModule module;
    QVERIFY(module.connectTo(host.port()));
    module.introduce();
    // The module answers from this event loop, so it must run meanwhile.
    QVERIFY(QTest::qWaitFor([&] { return host.process().state() == QProcess::NotRunning; }, 15000));
    QCOMPARE(host.waitForExit(), exitCode);
    // Split into lines so that each expected text must equal a whole line; an extra suggestion at
    // its end would make the test fail.
    const QStringList output = host.text().split(QLatin1Char('\n'));
    for (const QString &line : qAsConst(lines))
        QVERIFY2(output.contains(line), qPrintable(host.text()));
    // Counting the lines that begin with "warning: " also catches a warning the row did not list.
    QCOMPARE(output.filter(QRegularExpression(QStringLiteral("^warning: "))).size(), warnings);
    QCOMPARE(module.requests().size(), requests);
}

void TestHostProcess::waitSucceedsOnMatchingEvent()
{
    HostProcess host;
    QVERIFY(host.start(jsonArgs()));
    FakeModule module;
    QVERIFY(introduce(module, host));
    QVERIFY(createSensor(host));

    // The time at the end is the limit for the wait. The "command" line shows that the host has
    // begun it; without that check the event could arrive first and the test would cover the other
    // case, an event that came before the wait.
    host.send(QStringLiteral("wait d distance > 20 5s"));
    QVERIFY(!host.waitFor(QStringLiteral("command"), {{"command", "wait d distance > 20 5s"}})
                 .isEmpty());
    module.sendEvent(1, "distance", floatBytes(10));
    // 10 is not above 20: the event is printed all the same, and the wait goes on until 25.5
    // arrives.
    QCOMPARE(host.waitFor(QStringLiteral("event")).value("value").toDouble(), 10.0);
    module.sendEvent(1, "distance", floatBytes(25.5f));
    const QJsonObject matched = host.result(QStringLiteral("wait d distance > 20 5s"));
    QVERIFY(matched.value("ok").toBool());
    QCOMPARE(matched.value("value").toDouble(), 25.5);

    // The last known value already matches: no event needed.
    host.send(QStringLiteral("wait-value d distance == 25.5 100"));
    const QJsonObject known = host.result(QStringLiteral("wait-value d distance == 25.5 100"));
    QVERIFY(known.value("ok").toBool());
    // "event" tells what satisfied the command: false means the stored value did, without any
    // event.
    QCOMPARE(known.value("event"), QJsonValue(false));
    host.send(QStringLiteral("components d"));
    const QJsonArray objects = host.result(QStringLiteral("components d"))
                                   .value("components")
                                   .toArray()
                                   .at(0)
                                   .toObject()
                                   .value("objects")
                                   .toArray();
    // Position 3 is where "distance" stands in the fake sensor's list. The value from the event
    // has replaced the one the component began with.
    QCOMPARE(objects.at(3).toObject().value("value").toDouble(), 25.5);

    host.closeInput();
    QCOMPARE(host.waitForExit(), 0);
}

void TestHostProcess::waitTakesTheEventBeforeItOnce()
{
    HostProcess host;
    QVERIFY(host.start(jsonArgs()));
    FakeModule module;
    QVERIFY(introduce(module, host));
    QVERIFY(createSensor(host));

    // The reading comes before anyone waits; a module sends no second event
    // for the same value, so the wait must take this one.
    module.sendEvent(1, "distance", floatBytes(25.5f));
    // The printed event proves that the host has read it. The command travels through another
    // channel and could otherwise overtake the packet.
    QCOMPARE(host.waitFor(QStringLiteral("event")).value("value").toDouble(), 25.5);
    host.send(QStringLiteral("wait d distance > 20 5s"));
    const QJsonObject taken = host.result(QStringLiteral("wait d distance > 20 5s"));
    QVERIFY(taken.value("ok").toBool());
    QCOMPARE(taken.value("value").toDouble(), 25.5);
    QCOMPARE(taken.value("event"), QJsonValue(true));

    // Taken once: the next wait needs a new event.
    host.send(QStringLiteral("wait d distance > 20 300ms"));
    // The stored value is still 25.5 and matches, but "wait" asks for an event and the only one
    // has been used, so it runs into its 300 ms limit.
    QCOMPARE(host.result(QStringLiteral("wait d distance > 20 300ms")).value("ok"),
             QJsonValue(false));
    // An event no wait matched stays for the next one, unless a write told
    // a newer value since.
    module.sendEvent(1, "distance", floatBytes(10));
    QCOMPARE(host.waitFor(QStringLiteral("event")).value("value").toDouble(), 10.0);
    host.send(QStringLiteral("wait d distance < 15 5s"));
    QCOMPARE(host.result(QStringLiteral("wait d distance < 15 5s")).value("value").toDouble(),
             10.0);
    // The bytes 14000000 are the integer 20. The write of 30 that follows makes this event out of
    // date.
    module.sendEvent(1, "timeout", hex("14000000"));
    QCOMPARE(host.waitFor(QStringLiteral("event")).value("object").toString(),
             QStringLiteral("timeout"));
    host.send(QStringLiteral("set d timeout 30"));
    QVERIFY(host.result(QStringLiteral("set d timeout 30")).value("ok").toBool());
    // Here "timeout" is the object's name and 300ms the limit. Without a comparison any event of
    // that object would do, so the failure shows that the write has dropped the earlier one.
    host.send(QStringLiteral("wait d timeout 300ms"));
    QCOMPARE(host.result(QStringLiteral("wait d timeout 300ms")).value("ok"), QJsonValue(false));

    // A new poll period changes no reading: the event before it still counts.
    module.sendEvent(1, "distance", floatBytes(12));
    QCOMPARE(host.waitFor(QStringLiteral("event")).value("value").toDouble(), 12.0);
    // Writing one object discards its own waiting event; the one for "distance" must survive a
    // write to "timeout".
    host.send(QStringLiteral("set d timeout 40"));
    QVERIFY(host.result(QStringLiteral("set d timeout 40")).value("ok").toBool());
    host.send(QStringLiteral("wait d distance < 15 5s"));
    QCOMPARE(host.result(QStringLiteral("wait d distance < 15 5s")).value("value").toDouble(),
             12.0);

    // A reading told before the sensor moved to another port is that port's
    // reading: once the new port is written, no wait takes it.
    module.sendEvent(1, "distance", floatBytes(1));
    QCOMPARE(host.waitFor(QStringLiteral("event")).value("value").toDouble(), 1.0);
    host.send(QStringLiteral("set d port 4"));
    QVERIFY(host.result(QStringLiteral("set d port 4")).value("ok").toBool());
    // The reading 1 would satisfy "< 15", so only its removal by the port change explains why this
    // wait fails.
    host.send(QStringLiteral("wait d distance < 15 300ms"));
    QCOMPARE(host.result(QStringLiteral("wait d distance < 15 300ms")).value("ok"),
             QJsonValue(false));

    host.closeInput();
    // Several waits above failed on purpose. Commands typed on standard input do not turn the exit
    // code into 1 the way a script's do.
    QCOMPARE(host.waitForExit(), 0);
}

void TestHostProcess::waitTimesOut_data()
{
    // --keep-going decides whether the line after the failure runs; the exit code is 1 in both
    // rows.
    QTest::addColumn<bool>("keepGoing");
    QTest::newRow("stops at the failure") << false;
    QTest::newRow("keep going") << true;
}

void TestHostProcess::waitTimesOut()
{
    QFETCH(bool, keepGoing);
    const auto file = script(QStringLiteral("wait-module 5s\n"
                                            "create Ev3DistanceSensor as d\n"
                                            "wait d distance > 20 300ms\n"
                                            "echo after the wait\n"));
    QStringList args = jsonArgs({QStringLiteral("--script"), file->fileName()});
    if (keepGoing)
        args << QStringLiteral("--keep-going");
    HostProcess host;
    QVERIFY(host.start(args));
    FakeModule module;
    QVERIFY(introduce(module, host));
    // The event must meet a wait that has begun, so the test holds back until the host reports the
    // command.
    QVERIFY(!host.waitFor(QStringLiteral("command"), {{"command", "wait d distance > 20 300ms"}})
                 .isEmpty());
    // An event that does not match does not end the wait.
    module.sendEvent(1, "distance", floatBytes(20));
    const QJsonObject timedOut = host.result(QStringLiteral("wait d distance > 20 300ms"));
    QCOMPARE(timedOut.value("ok"), QJsonValue(false));
    QVERIFY2(timedOut.value("error").toString().contains(QStringLiteral("within 300 ms")),
             qPrintable(timedOut.value("error").toString()));
    QCOMPARE(host.waitForExit(), 1);
    // The echo text is in the output only if the script went on after the failed wait.
    QCOMPARE(host.text().contains(QStringLiteral("after the wait")), keepGoing);
}

void TestHostProcess::malformedPacketSurvived_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("warning");
    // A length of zero leaves no room even for the type byte. In each row the length matches the
    // bytes sent, so the host can find where the next packet starts.
    QTest::newRow("empty packet") << hex("00000000") << QStringLiteral("empty packet");
    QTest::newRow("unknown type") << hex("03000000 42 0102") << QStringLiteral("0x42");
    // Type 0x14 is a request the host sends; coming from the module it is as wrong as an unknown
    // type, but the warning can name it.
    QTest::newRow("request type") << hex("05000000 14 01000000") << QStringLiteral("Ping");
    // The length 5 covers type 1, component 2 and only two of the four bytes of the class id.
    QTest::newRow("truncated Component")
        << hex("05000000 02 0100 b26b") << QStringLiteral("malformed Component");
    // The count says three objects, and the packet ends right after it.
    QTest::newRow("Component object count too high")
        << hex("09000000 02 0100 b26b00ce 0300") << QStringLiteral("malformed Component");
    // The count is zero, so nothing may follow, yet one byte does.
    QTest::newRow("Component with bytes left over")
        << hex("0a000000 02 0100 b26b00ce 0000 ff") << QStringLiteral("bytes left");
    // The name is announced with nine bytes and only two are there; reading on would run into the
    // next packet.
    QTest::newRow("Event name past end")
        << hex("06000000 03 0100 09 6162") << QStringLiteral("runs past the end");
    QTest::newRow("Hello not JSON") << hex("05000000 01 0100 7b7b") << QStringLiteral("not JSON");
    QTest::newRow("Hello too short") << hex("02000000 01 01") << QStringLiteral("malformed Hello");
    QTest::newRow("Ok too long") << hex("06000000 80 01000000 00")
                                 << QStringLiteral("malformed Ok");
    // The layout is right, 1 + 4 + 2 + 4 + 1 + 1 is 13, and only the set byte holds a value that
    // has no meaning.
    QTest::newRow("Value set byte 7")
        << hex("0d000000 82 07000000 0100 00000000 07 00") << QStringLiteral("set byte");
    // The packet is well formed, but its request id, 0x63 or 99, is one this host has not used.
    // The next row does the same with a Created answer and id 98.
    QTest::newRow("Error nobody asked for") << hex("0b000000 ff 63000000 0100 4f6f7073")
                                            << QStringLiteral("belongs to no waiting request");
    QTest::newRow("Created nobody asked for") << hex("0b000000 81 62000000 0100 b26b00ce")
                                              << QStringLiteral("belongs to no waiting request");
}

// A bad packet is logged and dropped; the packet after it in the same
// stream is still read, and the connection keeps working.
void TestHostProcess::malformedPacketSurvived()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, warning);
    HostProcess host;
    QVERIFY(host.start(jsonArgs()));
    FakeModule module;
    // The event below needs a component the host knows, otherwise "distance" has no type to decode
    // its bytes with.
    module.components.insert(3,
                             {FakeModule::DistanceClass, {{"distance", 4, 0x03, floatBytes(1)}}});
    QVERIFY(introduce(module, host));

    // The good packet is component 3, the name length 8, "distance" and the float 7.0; frame()
    // puts length and type in front.
    const QByteArray event
        = FakeModule::frame(0x03, hex("0300 0864697374616e6365") + floatBytes(7));
    // Both go out in one write, so the host has to step over the bad packet by its length to find
    // the good one.
    module.send(bytes + event);
    const QJsonObject warned = host.waitFor(QStringLiteral("warning"));
    QVERIFY2(warned.value("message").toString().contains(warning),
             qPrintable(warned.value("message").toString()));
    QCOMPARE(host.waitFor(QStringLiteral("event")).value("value").toDouble(), 7.0);

    // A full request and answer after the event shows that the connection works in both
    // directions.
    host.send(QStringLiteral("ping"));
    QVERIFY(host.result(QStringLiteral("ping")).value("ok").toBool());
    QVERIFY(module.isConnected());
    host.closeInput();
    QCOMPARE(host.waitForExit(), 0);
}

void TestHostProcess::oversizedPacketDropsConnection()
{
    HostProcess host;
    QVERIFY(host.start(jsonArgs()));
    FakeModule module;
    QVERIFY(introduce(module, host));

    // Just above the limit: the stream cannot be followed past it.
    module.send(hex("01000100 03 0100"));
    QVERIFY(host.waitFor(QStringLiteral("warning"))
                .value("message")
                .toString()
                .contains(QStringLiteral("65537")));
    QVERIFY(!host.waitFor(QStringLiteral("disconnected")).isEmpty());
    // The fake must see its old connection closed before it connects again.
    QVERIFY(module.waitForDisconnected());

    // A packet of exactly the limit is taken.
    QVERIFY(introduce(module, host));
    // Type 1, component 2, name length 1 and name 8 make 12 bytes, so 65536 - 12 filler bytes
    // bring the packet to exactly 65536.
    QByteArray big = hex("0100 08") + QByteArray("longtext") + QByteArray(65536 - 12, 'x');
    module.send(FakeModule::frame(0x03, big));
    const QJsonObject event = host.waitFor(QStringLiteral("event"));
    QCOMPARE(event.value("object").toString(), QStringLiteral("longtext"));
    // The value is printed as hexadecimal text, two characters for each byte, so the length shows
    // that nothing was cut off.
    QCOMPARE(event.value("hex").toString().size(), 2 * (65536 - 12));
    host.send(QStringLiteral("ping"));
    QVERIFY(host.result(QStringLiteral("ping")).value("ok").toBool());
}

void TestHostProcess::reconnectReintroduces()
{
    HostProcess host;
    QVERIFY(host.start(jsonArgs()));
    FakeModule module;
    QVERIFY(introduce(module, host));
    host.send(QStringLiteral("create Ev3MotorControl as left"));
    QVERIFY(host.result(QStringLiteral("create Ev3MotorControl as left")).value("ok").toBool());

    module.close();
    QVERIFY(!host.waitFor(QStringLiteral("disconnected")).isEmpty());

    // The module keeps its component and says so on its next introduction.
    module.components[1].objects[4].value = QByteArray(1, '\0');
    QVERIFY(module.connectTo(host.port()));
    module.introduce();
    QCOMPARE(host.waitFor(QStringLiteral("hello")).value("live").toInt(), 1);
    const QJsonObject component = host.waitFor(QStringLiteral("component"));
    QCOMPARE(component.value("component").toInt(), 1);
    // The alias belongs to the host and outlives the connection: it is attached again to component
    // 1 when the module reports that number.
    QCOMPARE(component.value("alias").toString(), QStringLiteral("left"));
    QCOMPARE(component.value("objects").toArray().at(4).toObject().value("value"),
             QJsonValue(false));
    QCOMPARE(
        host.waitFor(QStringLiteral("ready")).value("aliases").toObject().value("left").toInt(), 1);

    // The fake's list goes on across connections and already holds the create, so the check is
    // relative to this count.
    const int before = module.requests().size();
    host.send(QStringLiteral("set left inValue -30.5"));
    QVERIFY(host.result(QStringLiteral("set left inValue -30.5")).value("ok").toBool());
    QCOMPARE(module.requests().size(), before + 1);
    // Offset 9 is the component field, so the alias still leads to component 1; the last four
    // bytes are the value.
    QCOMPARE(module.requests().last().mid(9, 2), hex("0100"));
    QCOMPARE(module.requests().last().right(4), floatBytes(-30.5f));
}

void TestHostProcess::requestFailsWhenModuleLeaves()
{
    HostProcess host;
    QVERIFY(host.start(jsonArgs()));
    FakeModule module;
    QVERIFY(introduce(module, host));
    // The module still takes requests but no longer answers them, which leaves the ping open.
    module.answering = false;
    host.send(QStringLiteral("ping"));
    // The request has to be with the module before the connection closes, or the test would cover
    // a command that was never sent.
    QVERIFY(module.waitForRequests(1));
    module.close();
    const QJsonObject failed = host.result(QStringLiteral("ping"));
    QCOMPARE(failed.value("ok"), QJsonValue(false));
    QVERIFY(failed.value("error").toString().contains(QStringLiteral("disconnected")));

    // Commands that need a module fail at once while none is there.
    host.send(QStringLiteral("set 1 inValue 5 as float"));
    QVERIFY(host.result(QStringLiteral("set 1 inValue 5 as float"))
                .value("error")
                .toString()
                .contains(QStringLiteral("no module")));
}

void TestHostProcess::endOfInputRunsPendingCommands()
{
    HostProcess host;
    QVERIFY(host.start(jsonArgs()));
    host.send(QStringLiteral("wait-module 5s"));
    host.send(QStringLiteral("ping"));
    // Input ends while wait-module is still running and ping is queued behind it. The host has to
    // finish both before it exits.
    host.closeInput();
    QVERIFY(!host.waitFor(QStringLiteral("command"), {{"command", "wait-module 5s"}}).isEmpty());
    // The "command" line shows that the wait has begun, so a host that exited at the end of its
    // input would be caught here.
    QCOMPARE(host.process().state(), QProcess::Running);
    FakeModule module;
    // The module has to arrive within the five seconds the first command allows.
    QVERIFY(introduce(module, host));
    QVERIFY(host.result(QStringLiteral("wait-module 5s")).value("ok").toBool());
    QVERIFY(host.result(QStringLiteral("ping")).value("ok").toBool());
    QCOMPARE(host.waitForExit(), 0);
}

void TestHostProcess::signalEndsCleanly_data()
{
    QTest::addColumn<bool>("scripted");
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("exitCode");
    // An interactive run that is told to stop counts as a success. A script that did not reach its
    // end counts as a failure and gives 1.
    QTest::newRow("interactive, SIGTERM") << false << int(SIGTERM) << 0;
    QTest::newRow("interactive, SIGINT") << false << int(SIGINT) << 0;
    QTest::newRow("script cut short, SIGINT") << true << int(SIGINT) << 1;
}

void TestHostProcess::signalEndsCleanly()
{
    QFETCH(bool, scripted);
    QFETCH(int, signal);
    QFETCH(int, exitCode);
    const auto file = script(QStringLiteral("wait-module 60s\necho never\n"));
    HostProcess host;
    QVERIFY(host.start(jsonArgs(scripted ? QStringList{QStringLiteral("--script"), file->fileName()}
                                         : QStringList())));
    // The script holds the same command as the typed line, so the check for its "command" line
    // serves both kinds of run. It also keeps the signal from arriving while the host is still
    // starting.
    host.send(QStringLiteral("wait-module 60s"));
    QVERIFY(!host.waitFor(QStringLiteral("command"), {{"command", "wait-module 60s"}}).isEmpty());
    ::kill(pid_t(host.process().processId()), signal);
    QCOMPARE(host.waitForExit(), exitCode);
    // The process has ended, so its output is complete and a limit of 0 is enough.
    QVERIFY(!host.waitFor(QStringLiteral("stopped"), {}, 0).isEmpty());
}

// How long ev3-host waits for the answers to its last Destroy requests.
constexpr int CleanupWaitMs = 2000;

// The first four are the ways to end a run; the others close the input or send signals under
// special conditions. With Silent and SignalTwice the module leaves Destroy requests unanswered.
enum class HostEnd { EndOfInput, Quit, Sigterm, Sigint, KeepComponents, Silent, SignalTwice };
// Test data columns store their values in a QVariant, which needs the type registered. The macro
// has to stand at namespace level, ahead of the addColumn and QFETCH that use the type.
Q_DECLARE_METATYPE(HostEnd)

void TestHostProcess::exitDestroysWhatItCreated_data()
{
    QTest::addColumn<HostEnd>("end");
    QTest::newRow("end of input") << HostEnd::EndOfInput;
    QTest::newRow("quit") << HostEnd::Quit;
    QTest::newRow("SIGTERM") << HostEnd::Sigterm;
    QTest::newRow("SIGINT") << HostEnd::Sigint;
    QTest::newRow("--keep-components") << HostEnd::KeepComponents;
    QTest::newRow("a module that does not answer") << HostEnd::Silent;
    QTest::newRow("a second signal") << HostEnd::SignalTwice;
}

// However ev3-host ends, it first destroys what it created and is still
// live, nothing else, and waits for the answers only so long.
void TestHostProcess::exitDestroysWhatItCreated()
{
    QFETCH(HostEnd, end);
    const bool keep = end == HostEnd::KeepComponents;
    HostProcess host;
    QVERIFY(host.start(
        jsonArgs(keep ? QStringList{QStringLiteral("--keep-components")} : QStringList())));
    FakeModule module;
    // One the host finds there and did not create.
    FakeModule::Component found;
    // It has number 7, away from the 1, 2 and 3 that the host's own creates receive.
    found.classId = FakeModule::MotorClass;
    found.objects = {{"name", 5, 0x0e, "found"}};
    module.components.insert(7, found);
    QVERIFY(introduce(module, host));
    // Each command is answered before the next is sent, which fixes the numbers: m is 1, d is 2
    // and "gone" is 3.
    for (const char *command : {"create Ev3MotorControl as m", "create Ev3DistanceSensor as d",
                                "create Ev3DistanceSensor as gone", "destroy gone"}) {
        host.send(QString::fromLatin1(command));
        QVERIFY(host.result(QString::fromLatin1(command)).value("ok").toBool());
    }
    const bool silent = end == HostEnd::Silent || end == HostEnd::SignalTwice;
    QVector<quint16> destroyed;
    // Installed after "destroy gone" has been answered, so the list holds only what the host sends
    // while it ends.
    module.onRequest = [&](const QByteArray &request) {
        if (quint8(request.at(4)) != 0x11)
            return false;
        // Skips the length 4, type 1 and request id 4 to reach the two-byte component number.
        destroyed << qFromLittleEndian<quint16>(request.constData() + 9);
        return silent; // a silent module swallows it
    };
    const pid_t pid = pid_t(host.process().processId());
    // Started before the host is told to end, so the elapsed time covers its whole wait for
    // answers.
    QElapsedTimer clock;
    clock.start();
    switch (end) {
    case HostEnd::EndOfInput:
    case HostEnd::KeepComponents:
    case HostEnd::Silent:
        // These three cases end the same way; they differ in the option given at the start or in
        // whether the module answers.
        host.closeInput();
        break;
    case HostEnd::Quit:
        host.send(QStringLiteral("quit"));
        break;
    case HostEnd::Sigterm:
    case HostEnd::SignalTwice:
        ::kill(pid, SIGTERM);
        break;
    case HostEnd::Sigint:
        ::kill(pid, SIGINT);
        break;
    }
    // The second signal is of the other kind and must come while the host waits for answers; two
    // received requests show that it has got that far. It cuts the wait short and leaves the exit
    // code at 0.
    if (end == HostEnd::SignalTwice) {
        // Once the module has both requests.
        QVERIFY(QTest::qWaitFor([&] { return destroyed.size() == 2; }, 5000));
        ::kill(pid, SIGINT);
    }
    // The module answers from this event loop, so it must run meanwhile.
    QVERIFY(QTest::qWaitFor([&] { return host.process().state() == QProcess::NotRunning; },
                            CleanupWaitMs + 8000));
    QCOMPARE(host.waitForExit(), 0);

    // Each wait moves on through the output, so the search goes back to the start to find the line
    // wherever it was printed.
    host.rewind(0);
    const QJsonObject done = host.waitFor(QStringLiteral("cleanup-done"), {}, 0);
    if (keep) {
        // With --keep-components no request goes out and no cleanup line appears. The fake keeps
        // 1, 2 and the 7 it had.
        QVERIFY(destroyed.isEmpty());
        QVERIFY(done.isEmpty());
        QCOMPARE(module.components.size(), 3);
        return;
    }
    // 'gone' (3), destroyed by a command, and 7, not this host's, stay out.
    QCOMPARE(destroyed, (QVector<quint16>{1, 2}));
    QVERIFY(!done.isEmpty());
    // The cleanup line names components by alias, in the order they were created.
    const QJsonArray both{QStringLiteral("m"), QStringLiteral("d")};
    if (silent) {
        // A request without an answer is not reported as done: both names move to "unanswered",
        // with a reason that tells the time limit from the second signal.
        QCOMPARE(done.value("destroyed").toArray(), QJsonArray());
        QCOMPARE(done.value("unanswered").toArray(), both);
        QCOMPARE(done.value("reason").toString(),
                 end == HostEnd::Silent ? QStringLiteral("no answer within 2000 ms")
                                        : QStringLiteral("stopped waiting"));
        // The host must have waited the full time before giving up; the tenth below it, down to
        // 1800 ms, allows for a timer that fires a little early.
        if (end == HostEnd::Silent)
            QVERIFY(clock.elapsed() >= CleanupWaitMs * 9 / 10);
    } else {
        QCOMPARE(done.value("destroyed").toArray(), both);
        QCOMPARE(done.value("unanswered").toArray(), QJsonArray());
        // The fake removes what it was asked to destroy, so only the component it brought along is
        // left.
        QCOMPARE(module.components.keys(), QList<quint16>{7});
    }
}

void TestHostProcess::exitCodes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("scriptText");
    QTest::addColumn<int>("exitCode");
    // Code 0 means success, 1 a command that failed, and 2 a command line or script file the host
    // cannot use. No module connects in any row, so each run has to end by itself.
    QTest::newRow("version") << QStringList{"--version"} << QString() << 0;
    QTest::newRow("unknown option") << QStringList{"--bogus"} << QString() << 2;
    // Ports have 16 bits, so 65536 is the first number beyond them.
    QTest::newRow("port out of range") << QStringList{"--port", "65536"} << QString() << 2;
    QTest::newRow("bad address") << QStringList{"--listen", "nowhere"} << QString() << 2;
    // --keep-going has no meaning without a script, nor has --clock without --json in the next
    // row; both are refused rather than ignored.
    QTest::newRow("keep-going alone") << QStringList{"--keep-going"} << QString() << 2;
    QTest::newRow("clock without json") << QStringList{"--clock"} << QString() << 2;
    QTest::newRow("missing script")
        << QStringList{"--script", "/nonexistent/ev3-host-script"} << QString() << 2;
    // Comments and blank lines are no commands, so a script made only of them succeeds.
    QTest::newRow("empty script") << QStringList{"--port", "0"} << QString("# nothing\n\n") << 0;
    QTest::newRow("unknown command") << QStringList{"--port", "0"} << QString("frobnicate\n") << 1;
    QTest::newRow("no module") << QStringList{"--port", "0"} << QString("ping\n") << 1;
    QTest::newRow("wait-module times out")
        << QStringList{"--port", "0"} << QString("wait-module 50ms\n") << 1;
    // The unknown command after "quit" would give 1; the 0 shows that it was not run.
    QTest::newRow("quit ends the script")
        << QStringList{"--port", "0"} << QString("echo one\nquit\nfrobnicate\n") << 0;
}

void TestHostProcess::exitCodes()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, scriptText);
    QFETCH(int, exitCode);
    const auto file = script(scriptText);
    // An empty text marks the rows about the command line alone; they must run without the extra
    // option.
    if (!scriptText.isEmpty())
        arguments << QStringLiteral("--script") << file->fileName();
    QProcess process;
    process.start(QStringLiteral(EV3_HOST_PATH), arguments);
    QVERIFY(process.waitForFinished(10000));
    // Checked before the exit code, which has no meaning if the process crashed.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    if (arguments.contains(QStringLiteral("--version")))
        QCOMPARE(process.readAllStandardOutput(), QByteArray("ev3-host " EV3_PROJECT_VERSION "\n"));
}

void TestHostProcess::cannotListen()
{
    // Holds a port for as long as the test function runs, so the host finds it in use.
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
    QProcess process;
    process.start(QStringLiteral(EV3_HOST_PATH),
                  {QStringLiteral("--port"), QString::number(taken.serverPort())});
    QVERIFY(process.waitForFinished(10000));
    // A port in use has its own code, 3, apart from the 2 for a wrong command line.
    QCOMPARE(process.exitCode(), 3);
    QVERIFY(process.readAllStandardError().contains("cannot listen"));
}

void TestHostProcess::helpListsEveryCommand()
{
    QProcess process;
    process.start(QStringLiteral(EV3_HOST_PATH), {QStringLiteral("--help")});
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);
    const QString help = QString::fromUtf8(process.readAllStandardOutput());
    // "wait " ends in a space because "wait" alone would also be found inside "wait-value".
    for (const char *word :
         {"--listen",     "--port",      "--script", "--json",     "--trace",     "--timeout",
          "--keep-going", "--version",   "classes",  "components", "create",      "destroy",
          "set",          "get",         "wait ",    "wait-value", "wait-module", "watch",
          "ping",         "sleep",       "echo",     "quit",       "Exit codes",  "modules",
          "use <module>", "wait-modules"})
        QVERIFY2(help.contains(QLatin1String(word)), word);

    // The same list answers "help" at run time.
    HostProcess host;
    QVERIFY(host.start(jsonArgs()));
    host.send(QStringLiteral("help"));
    // The run-time answer has to be part of the --help text word for word, so the two cannot drift
    // apart.
    QVERIFY(help.contains(host.result(QStringLiteral("help")).value("help").toString()));
}

// Binds the fixed port: this suite runs in its own network namespace.
void TestHostProcess::defaultPort()
{
    HostProcess host;
    QVERIFY(host.start({QStringLiteral("--json")}));
    // No --port was given, so this is the number the program chooses by itself.
    QCOMPARE(host.port(), quint16(8080));
    FakeModule module;
    QVERIFY(module.connectTo(8080));
    module.introduce();
    QCOMPARE(host.waitFor(QStringLiteral("hello")).value("module").toString(),
             QStringLiteral("Ev3LegoModule"));
}

void TestHostProcess::monotonicStamps()
{
    // CLOCK_MONOTONIC is shared by every process on the machine: each line's
    // stamp falls between this test's readings around it, in order.
    const auto now = [] {
        timespec time{};
        clock_gettime(CLOCK_MONOTONIC, &time);
        // Microseconds: 12 s and 345678901 ns give 12345678. The seconds are widened before they
        // are multiplied, so a 32-bit time_t cannot overflow.
        return qint64(time.tv_sec) * 1000000 + time.tv_nsec / 1000;
    };
    // Taken before the process exists, so it is a lower bound for the first stamp; the reading
    // after the last answer is the upper bound.
    const qint64 before = now();
    HostProcess host;
    QVERIFY(host.start(jsonArgs({QStringLiteral("--clock")})));
    host.send(QStringLiteral("echo stamped"));
    QVERIFY(!host.result(QStringLiteral("echo stamped")).isEmpty());
    const qint64 after = now();
    qint64 last = before;
    for (const QJsonObject &line : host.lines()) {
        QVERIFY2(line.contains(QStringLiteral("mono_us")),
                 qPrintable(line.value(QStringLiteral("type")).toString()));
        // JSON gives a double, which holds whole numbers exactly up to 2^53; in microseconds that
        // is about 285 years of running time.
        const auto stamp = qint64(line.value(QStringLiteral("mono_us")).toDouble());
        // Equal stamps are allowed, because two lines can be printed within one microsecond.
        QVERIFY(stamp >= last);
        QVERIFY(stamp <= after);
        last = stamp;
    }

    // Without --clock there is none.
    HostProcess plain;
    QVERIFY(plain.start(jsonArgs()));
    QVERIFY(!plain.lines().isEmpty());
    QVERIFY(!plain.lines().constFirst().contains(QStringLiteral("mono_us")));
}

// Creates a main() with a QCoreApplication, which gives the sockets and processes an event loop
// without a display. The include after it is needed because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(TestHostProcess)
#include "tst_hostprocess.moc"
