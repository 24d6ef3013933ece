/*
 * Brings up a link to a fake brick while a message handler collects the log lines, then checks
 * their category, type and text. The handler fills one list shared by the whole program, and the
 * tests search it by how a line starts and ends. Each test row starts with that list emptied and a
 * new brick and link, and ends with the earlier handler and the default filter rules back in
 * place.
 */
#include "ev3logging.h"
#include "linktestutil.h"

#include <QLoggingCategory>
#include <QSignalSpy>

using namespace linktest;

namespace {

struct Line
{
    QString category;
    QtMsgType type;
    QString text;
};

// At namespace scope because a Qt message handler is a plain function pointer and can carry no
// state of its own.
QList<Line> captured;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The bare message is kept, without the pattern Qt would print it with, and nothing is passed
    // on to the previous handler.
    captured.append({QString::fromLatin1(context.category), type, message});
}

// The first line that starts with 'start' and ends with 'end', or an empty one.
Line lineStarting(const QString &start, const QString &end = QString())
{
    for (const Line &line : qAsConst(captured)) {
        if (line.text.startsWith(start) && line.text.endsWith(end))
            return line;
    }
    // The empty line has type 0, which is QtDebugMsg, so only its empty text tells that nothing
    // was found.
    return {};
}

} // namespace

// Where the link's lines go: the progress under its categories with its
// texts as they were, and a line per frame only when it is asked for.
class TestLogging : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void progressUnderItsCategories_data();
    void progressUnderItsCategories();
    void framesOnlyWhenAsked_data();
    void framesOnlyWhenAsked();

private:
    FakeBrick *brick = nullptr;
    Ev3 *link = nullptr;
    QtMessageHandler previous = nullptr;
};

void TestLogging::init()
{
    captured.clear();
    // Installed before the brick and the link exist, so that their first lines are caught too.
    previous = qInstallMessageHandler(capture);
    brick = new FakeBrick;
    QVERIFY(brick->start());
    link = new Ev3;
}

void TestLogging::cleanup()
{
    delete link;
    delete brick;
    qInstallMessageHandler(previous);
    // Filter rules hold for the whole process; left in place, those of one row would decide what
    // the next one logs.
    QLoggingCategory::setFilterRules(QString());
}

void TestLogging::progressUnderItsCategories_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("whole");

    // An empty third column means that only the start, category and type are compared.
    QTest::newRow("beacon") << "Broadcast from"
                            << "ev3.discovery" << QString();
    QTest::newRow("connect") << "Connecting to"
                             << "ev3.link"
                             << "Connecting to \"127.0.0.1\" (SN= \"0016535D7E2D\" ) on port 5555";
    QTest::newRow("unlock") << "Sending unlock message"
                            << "ev3.link"
                            << "Sending unlock message";
    QTest::newRow("confirmed") << "Connection confirmed"
                               << "ev3.link"
                               << "Connection confirmed";
}

void TestLogging::progressUnderItsCategories()
{
    QFETCH(QString, start);
    QFETCH(QString, category);
    QFETCH(QString, whole);

    QVERIFY(bringUp(*link, *brick));
    const Line line = lineStarting(start);
    QVERIFY2(!line.text.isEmpty(), qPrintable(start));
    QCOMPARE(line.category, category);
    QCOMPARE(line.type, QtDebugMsg);
    if (!whole.isEmpty())
        QCOMPARE(line.text, whole);
}

void TestLogging::framesOnlyWhenAsked_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<bool>("shown");

    QTest::newRow("by default") << QString() << false;
    QTest::newRow("asked for") << "ev3.link.frames.debug=true" << true;
    QTest::newRow("every debug line asked for") << "*.debug=true" << true;
    // The wildcard covers ev3.link as well as ev3.link.frames, so "Connection confirmed" goes too.
    // The last check of the test knows this row by the literal asterisk in its rules.
    QTest::newRow("the link's lines off") << "ev3.link*.debug=false" << false;
}

void TestLogging::framesOnlyWhenAsked()
{
    QFETCH(QString, rules);
    QFETCH(bool, shown);

    // Set before the link comes up, since the rules must already hold when "Connection confirmed"
    // is logged.
    QLoggingCategory::setFilterRules(rules);
    brick->setAnswerReads(true);
    QVERIFY(bringUp(*link, *brick));
    QSignalSpy read(link, &Ev3::readyRead);
    // A sensor read: opINPUT_READSI, layer 0, port 0, type 0, mode 0, into GV0.
    link->sendCommand(QByteArray::fromHex("9a0000000060"), false);
    QVERIFY(read.wait(5000));

    // The link's own reads (ports, battery) go out too: these are the read's.
    const Line sent
        = lineStarting(QStringLiteral("Frame sent:"), QStringLiteral(" 9a 00 00 00 00 60"));
    // The globals are little-endian: 00 00 80 3f is 0x3f800000, the float 1.0.
    const Line reply = lineStarting(QStringLiteral("Reply: counter"),
                                    QStringLiteral(", type 0x02, globals 00 00 80 3f"));
    QCOMPARE(!sent.text.isEmpty(), shown);
    QCOMPARE(!reply.text.isEmpty(), shown);
    if (shown) {
        QCOMPARE(sent.category, QStringLiteral("ev3.link.frames"));
        QCOMPARE(reply.category, QStringLiteral("ev3.link.frames"));
    }
    // Whatever the rules, the lines of the other categories stay as they were.
    QCOMPARE(!lineStarting(QStringLiteral("Connection confirmed")).text.isEmpty(),
             !rules.startsWith(QLatin1String("ev3.link*")));
}

QTEST_GUILESS_MAIN(TestLogging)
#include "tst_link_logging.moc"
