#include "ev3.h"
#include "ev3legomodule.h"
#include "fakebrick.h"
#include "pacedbrick.h"
#include "zuwindow.h"

#include <QLabel>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

// The time the status line gives an error: the local time, to the second.
const QString timePattern = QStringLiteral("(\\d\\d:\\d\\d:\\d\\d)");

bool anyMatches(const QStringList &texts, const QRegularExpression &pattern)
{
    for (const QString &text : texts) {
        if (pattern.match(text).hasMatch())
            return true;
    }
    return false;
}

// Counts the log messages with one text.
class MessageCounter
{
public:
    explicit MessageCounter(const QString &text)
    {
        s_text = text;
        s_count = 0;
        s_previous = qInstallMessageHandler(&MessageCounter::handle);
    }
    ~MessageCounter() { qInstallMessageHandler(s_previous); }
    int count() const { return s_count; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (message == s_text)
            ++s_count;
        if (s_previous)
            s_previous(type, context, message);
    }

    static inline QString s_text;
    static inline int s_count = 0;
    static inline QtMessageHandler s_previous = nullptr;
};

} // namespace

// The brick link's state and error as the EV3 module's status line, and in
// the module window, against the in-test brick (fixed ports: run in a private
// network).
class tst_StatusText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void idleLinkAtStart();
    void followsTheLink_data();
    void followsTheLink();
    void errorKeptUntilConnected();
    void healthWhileConnected();
    void lowBatteryWarnsOnce();
    void silenceShownBeforeTheDrop();
    void lossesCountedAndKept_data();
    void lossesCountedAndKept();
    void brickLetGoIsNoLoss();
};

void tst_StatusText::idleLinkAtStart()
{
    // Nothing searches before the first component: the line does not hint
    // at a missing beacon.
    Ev3LegoModule module;
    QCOMPARE(
        module.statusText(),
        QStringLiteral("Not searching yet: the search starts when the host creates a component"));
    QCOMPARE(module.statusTone(), ModuleBaseAppVRK::StatusNeutral);
    QCOMPARE(module.lossCount(), 0);
}

void tst_StatusText::followsTheLink_data()
{
    QTest::addColumn<int>("unlock");
    QTest::addColumn<QString>("expected"); // a pattern for the whole line
    QTest::addColumn<int>("tone");

    QTest::newRow("accepted") << int(FakeBrick::Accept) << QStringLiteral("Brick: Connected to EV3")
                              << int(ModuleBaseAppVRK::StatusGood);
    // The link empties its error at once; the line keeps it, with its time,
    // in red until mended.
    QTest::newRow("refused")
        << int(FakeBrick::Refuse)
        << QStringLiteral("Brick: Not connected \u2014 %1 EV3 \"EV3\" refused the unlock\\.")
               .arg(timePattern)
        << int(ModuleBaseAppVRK::StatusBad);
}

void tst_StatusText::followsTheLink()
{
    QFETCH(int, unlock);
    QFETCH(QString, expected);
    QFETCH(int, tone);
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(expected));

    FakeBrick brick;
    QVERIFY(brick.start());
    brick.setUnlockMode(FakeBrick::UnlockMode(unlock));

    Ev3LegoModule module;
    zuWindow window(&module);
    auto *shown = window.findChild<QLabel *>(QStringLiteral("statusText"));
    QVERIFY(shown);
    QStringList texts;
    QList<int> tones;
    connect(&module, &ModuleBaseAppVRK::statusTextChanged, this, [&] {
        texts.append(module.statusText());
        tones.append(module.statusTone());
    });

    // The first component starts the search, in amber.
    QVERIFY(module.createComponent(module.prototypeIds.at(1)));
    QCOMPARE(module.statusText(), QStringLiteral("Brick: Searching"));
    QCOMPARE(module.statusTone(), ModuleBaseAppVRK::StatusWaiting);
    QCOMPARE(shown->text(), QStringLiteral("Brick: Searching"));

    // Beacon until the link has been through the handshake.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            if (module.link()->connectionState() == Ev3::Searching)
                brick.sendBeacon();
            return anyMatches(texts, pattern);
        }(),
        10000);
    // Every change reached the window, in the end the current one.
    QCOMPARE(shown->text(), module.statusText());
    const int connecting = texts.indexOf(QStringLiteral("Brick: Connecting to EV3"));
    QVERIFY2(connecting >= 0, qPrintable(texts.join(QLatin1Char('\n'))));
    QCOMPARE(tones.at(connecting), int(ModuleBaseAppVRK::StatusWaiting));
    for (int i = 0; i < texts.size(); ++i) {
        if (pattern.match(texts.at(i)).hasMatch())
            QCOMPARE(tones.at(i), tone);
    }
}

void tst_StatusText::errorKeptUntilConnected()
{
    FakeBrick brick;
    QVERIFY(brick.start());
    brick.setUnlockMode(FakeBrick::Refuse);
    Ev3LegoModule module;
    QStringList texts;
    connect(&module, &ModuleBaseAppVRK::statusTextChanged, this,
            [&] { texts.append(module.statusText()); });
    QVERIFY(module.createComponent(module.prototypeIds.at(0)));
    const QTime before = QTime::currentTime();

    // Refused, then searching again a second later: the error stays.
    const QRegularExpression searching(QRegularExpression::anchoredPattern(
        QStringLiteral("Brick: Searching \u2014 %1 EV3 \"EV3\" refused the unlock\\.")
            .arg(timePattern)));
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            if (module.link()->connectionState() == Ev3::Searching)
                brick.sendBeacon();
            return searching.match(module.statusText()).hasMatch();
        }(),
        10000);
    QVERIFY(module.link()->error().isEmpty());
    const QTime shown = QTime::fromString(searching.match(module.statusText()).captured(1),
                                          QStringLiteral("HH:mm:ss"));
    QVERIFY(shown.isValid());
    QVERIFY2(qAbs(before.secsTo(shown)) <= 2, qPrintable(module.statusText()));

    // Mended: connected, the error is gone.
    brick.setUnlockMode(FakeBrick::Accept);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            if (module.link()->connectionState() == Ev3::Searching)
                brick.sendBeacon();
            return module.link()->connectionState() == Ev3::Connected;
        }(),
        10000);
    // From the refusal on, every line said so until the connection, whose
    // line has neither the error nor figures (the brick has not been asked
    // yet); figures that come later do not bring the error back.
    const auto refused = std::find_if(texts.cbegin(), texts.cend(), [](const QString &text) {
        return text.endsWith(QStringLiteral(" EV3 \"EV3\" refused the unlock."));
    });
    const auto connected
        = std::find(refused, texts.cend(), QStringLiteral("Brick: Connected to EV3"));
    QVERIFY(refused != texts.cend());
    QVERIFY(connected != texts.cend());
    for (auto text = refused; text != connected; ++text)
        QVERIFY2(text->endsWith(QStringLiteral(" EV3 \"EV3\" refused the unlock.")),
                 qPrintable(*text));
    QVERIFY2(module.statusText().startsWith(QStringLiteral("Brick: Connected")),
             qPrintable(module.statusText()));
    QVERIFY2(!module.statusText().contains(QStringLiteral("unlock")),
             qPrintable(module.statusText()));
}

void tst_StatusText::healthWhileConnected()
{
    // The brick answers the reads and the battery: the line shows the battery
    // and the round trip once they are known.
    PacedBrick brick(2);
    QVERIFY(brick.start());
    std::unique_ptr<Ev3LegoModule> module = std::make_unique<Ev3LegoModule>();
    Ev3 *link = module->link();
    QVERIFY(module->createComponent(module->prototypeIds.at(1))); // a distance sensor
    QTRY_VERIFY_WITH_TIMEOUT(link->connectionState() == Ev3::Connected, 10000);
    const QRegularExpression health(QRegularExpression::anchoredPattern(
        QStringLiteral("Brick: Connected to paced \u2014 7\\.9 V \\(82 %\\), (\\d+) ms")));
    QTRY_VERIFY_WITH_TIMEOUT(health.match(module->statusText()).hasMatch(), 5000);
    QCOMPARE(health.match(module->statusText()).captured(1).toInt(), link->roundTrip());
    module.reset();
}

void tst_StatusText::lowBatteryWarnsOnce()
{
    PacedBrick brick(2);
    brick.setBattery(6.9f, 8);
    QVERIFY(brick.start());
    MessageCounter warnings(QStringLiteral("EV3 battery low: 6.9 V (8 %)"));
    std::unique_ptr<Ev3LegoModule> module = std::make_unique<Ev3LegoModule>();
    Ev3 *link = module->link();
    QVERIFY(module->createComponent(module->prototypeIds.at(1)));
    QTRY_VERIFY_WITH_TIMEOUT(warnings.count() == 1, 10000);
    QVERIFY(module->statusText().contains(QStringLiteral("6.9 V (8 %)")));

    // The link reads the battery again and again; the warning stays one.
    const auto batteryReads = [&brick] {
        int reads = 0;
        for (const PacedBrick::Frame &frame : brick.executed())
            reads += frame.bytes.size() > 7 && quint8(frame.bytes.at(7)) == 0x81; // opUI_READ
        return reads;
    };
    const int readsBefore = batteryReads();
    QTRY_VERIFY_WITH_TIMEOUT(batteryReads() >= readsBefore + 2, 2 * Ev3::BatteryInterval + 5000);
    QCOMPARE(warnings.count(), 1);

    // Charged, then low again: a new warning.
    brick.setBattery(7.6f, 60);
    QTRY_VERIFY_WITH_TIMEOUT(link->batteryPercent() == 60, 15000);
    brick.setBattery(6.9f, 8);
    QTRY_VERIFY_WITH_TIMEOUT(warnings.count() == 2, 15000);

    // A new connection starts afresh.
    brick.closeClient();
    QTRY_VERIFY_WITH_TIMEOUT(warnings.count() == 3, 15000);
    module.reset();
}

void tst_StatusText::silenceShownBeforeTheDrop()
{
    // A brick that stops answering: within a second or two the line says
    // so, in amber, while the link still waits; then it is lost, in red.
    FakeBrick brick;
    QVERIFY(brick.start());
    Ev3LegoModule module;
    QVERIFY(module.createComponent(module.prototypeIds.at(0))); // a motor: battery reads only
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            if (module.link()->connectionState() == Ev3::Searching)
                brick.sendBeacon();
            return module.link()->connectionState() == Ev3::Connected;
        }(),
        10000);
    QTRY_VERIFY_WITH_TIMEOUT(module.statusText().contains(QStringLiteral("7.9 V")), 5000);
    QCOMPARE(module.statusTone(), ModuleBaseAppVRK::StatusGood);

    QStringList texts;
    QList<int> tones;
    connect(&module, &ModuleBaseAppVRK::statusTextChanged, this, [&] {
        texts.append(module.statusText());
        tones.append(module.statusTone());
    });
    brick.setStalled(true);
    const QRegularExpression silent(QRegularExpression::anchoredPattern(
        QStringLiteral("Brick: Connected to EV3 \u2014 no reply for ([12]) s")));
    QTRY_VERIFY_WITH_TIMEOUT(module.link()->connectionState() != Ev3::Connected, 10000);
    QVERIFY2(anyMatches(texts, silent), qPrintable(texts.join(QLatin1Char('\n'))));
    // Counted up while silent, never a figure of health meanwhile.
    int lastSilence = 0;
    for (int i = 0; i < texts.size() && module.link()->connectionState() != Ev3::Connected; ++i) {
        const QRegularExpressionMatch match = silent.match(texts.at(i));
        if (!match.hasMatch())
            continue;
        QCOMPARE(tones.at(i), int(ModuleBaseAppVRK::StatusWaiting));
        QVERIFY(match.captured(1).toInt() >= lastSilence);
        lastSilence = match.captured(1).toInt();
    }
    QTRY_VERIFY_WITH_TIMEOUT(module.statusTone() == ModuleBaseAppVRK::StatusBad, 5000);
    QVERIFY2(module.statusText().endsWith(QStringLiteral(" No reply from the EV3 for 4 s.")),
             qPrintable(module.statusText()));
}

void tst_StatusText::lossesCountedAndKept_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reason"); // a pattern

    QTest::newRow("silent") << QStringLiteral("stall")
                            << QStringLiteral("No reply from the EV3 for 4 s\\.");
    QTest::newRow("closed") << QStringLiteral("close") << QStringLiteral("\\S.*");
    QTest::newRow("reset") << QStringLiteral("abort") << QStringLiteral("\\S.*");
}

void tst_StatusText::lossesCountedAndKept()
{
    QFETCH(QString, how);
    QFETCH(QString, reason);
    FakeBrick brick;
    QVERIFY(brick.start());
    Ev3LegoModule module;
    const QString started = module.startTime();
    QVERIFY(QTime::fromString(started, QStringLiteral("HH:mm:ss")).isValid());
    QVERIFY(module.createComponent(module.prototypeIds.at(0)));
    const auto connect = [&] {
        return QTest::qWaitFor(
            [&] {
                if (module.link()->connectionState() == Ev3::Searching)
                    brick.sendBeacon();
                return module.link()->connectionState() == Ev3::Connected;
            },
            10000);
    };

    // Two losses; the brick back after each.
    for (int loss = 1; loss <= 2; ++loss) {
        QVERIFY(connect());
        QCOMPARE(module.lossCount(), loss - 1);
        const QTime before = QTime::currentTime();
        if (how == QLatin1String("stall"))
            brick.setStalled(true);
        else if (how == QLatin1String("close"))
            brick.closeClient();
        else
            brick.abortClient();
        QTRY_VERIFY_WITH_TIMEOUT(module.link()->connectionState() != Ev3::Connected, 10000);
        QTRY_COMPARE(module.lossCount(), loss);
        QTRY_VERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(reason))
                         .match(module.lastLossReason())
                         .hasMatch(),
                     qPrintable(module.lastLossReason()));
        const QTime at = QTime::fromString(module.lastLossTime(), QStringLiteral("HH:mm:ss"));
        QVERIFY(at.isValid());
        QVERIFY2(qAbs(before.secsTo(at)) <= 5, qPrintable(module.lastLossTime()));
        brick.setStalled(false);
    }

    // Back: the line is clean again, the history is not.
    QVERIFY(connect());
    QTRY_COMPARE(module.statusTone(), ModuleBaseAppVRK::StatusGood);
    QCOMPARE(module.lossCount(), 2);
    QVERIFY(!module.lastLossReason().isEmpty());
    QVERIFY(!module.lastLossTime().isEmpty());
    QCOMPARE(module.startTime(), started);
}

void tst_StatusText::brickLetGoIsNoLoss()
{
    // Another brick chosen while connected: the module lets this one go
    // itself, which is no loss of the link.
    FakeBrick brick;
    QVERIFY(brick.start());
    Ev3LegoModule module;
    QVERIFY(module.createComponent(module.prototypeIds.at(0)));
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            if (module.link()->connectionState() == Ev3::Searching)
                brick.sendBeacon();
            return module.link()->connectionState() == Ev3::Connected;
        }(),
        10000);
    module.chooseBrick(QStringLiteral("Lab9"));
    QTRY_COMPARE_WITH_TIMEOUT(module.link()->connectionState(), Ev3::Searching, 5000);
    QCOMPARE(module.lossCount(), 0);
    QVERIFY(module.lastLossReason().isEmpty());
    QVERIFY(module.statusTone() != ModuleBaseAppVRK::StatusBad);

    // Then lost for real: counted.
    module.chooseBrick(QString());
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            if (module.link()->connectionState() == Ev3::Searching)
                brick.sendBeacon();
            return module.link()->connectionState() == Ev3::Connected;
        }(),
        10000);
    brick.abortClient();
    QTRY_COMPARE(module.lossCount(), 1);
}

QTEST_MAIN(tst_StatusText)
#include "tst_statustext.moc"
