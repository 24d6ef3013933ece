#include "brickfixture.h"

#include <QtTest>

#include <functional>

using namespace bricktest;

namespace {

// Every log message while alive, passing everything on.
class LogCapture
{
public:
    LogCapture()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    QStringList containing(const QString &words) const { return m_messages.filter(words); }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (s_current && type != QtDebugMsg)
            s_current->m_messages << message;
        if (s_current && s_current->m_previous)
            s_current->m_previous(type, context, message);
    }
    static inline LogCapture *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    QStringList m_messages;
};

// The texts the link's error property may hold: fixed, whatever the words.
const QStringList fixedErrors{
    "Unknown error.",
    "Connection refused.",
    "Ev3 closed the connection.",
    "Host not found.",
    "Socket access error.",
    "Socket resource error.",
    "Socket operation timed out.",
    "Datagram too large.",
    "Network error.",
    "Address already in use.",
    "Address not available.",
    "Unsupported socket operation.",
    "Unfinished socket operation.",
    "Operation error.",
    "Temporary error.",
    "Could not unlock EV3.",
};

const QString noBeacon = QStringLiteral(
    "No EV3 beacon heard for 0.3 s: is the brick's WiFi on, is it in this subnet, and does the "
    "firewall let UDP port 3015 through?");

} // namespace

// What the module says when a brick cannot be had, in each kind of trouble:
// the same words in the log, the status line and brickState, against the
// in-test brick and beacons from other addresses (fixed ports: run in a
// private network). The search's hint comes after 0.3 s here, not 15 s.
class tst_Words : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void sameWordsEverywhere_data();
    void sameWordsEverywhere();

private:
    FakeBrick *brick = nullptr;
};

void tst_Words::init()
{
    brick = new FakeBrick;
    QVERIFY(brick->start());
}

void tst_Words::cleanup()
{
    delete brick;
    brick = nullptr;
}

void tst_Words::sameWordsEverywhere_data()
{
    QTest::addColumn<QString>("trouble");
    QTest::addColumn<QString>("words");
    // The log line that says them: its start before the words.
    QTest::addColumn<QString>("logged");

    QTest::newRow("no beacon at all") << "silence" << noBeacon << "";
    QTest::newRow("other bricks heard, none the one asked for")
        << "others"
        << "heard Lab3, Lab7, Table2; none is Lab9"
        << "EV3 search: ";
    QTest::newRow("the brick asked for by serial is absent") << "absent"
                                                             << "heard EV3; none is 00165300FFFF"
                                                             << "EV3 search: ";
    QTest::newRow("refused unlock") << "refuse"
                                    << "EV3 \"EV3\" refused the unlock."
                                    << "EV3 link down: ";
    QTest::newRow("unanswered unlock") << "silent"
                                       << "EV3 \"EV3\" did not answer the unlock within 1 s."
                                       << "EV3 link down: ";
    QTest::newRow("held by another program")
        << "busy"
        << "EV3 \"EV3\" is busy: probably held by another program."
        << "EV3 link down: ";
    QTest::newRow("closed while connected") << "close"
                                            << "EV3 closed the connection."
                                            << "EV3 link down: ";
    QTest::newRow("UDP 3015 taken")
        << "port"
        << "Cannot listen for EV3 beacons on UDP port 3015: Address already in use."
        << "";
}

void tst_Words::sameWordsEverywhere()
{
    QFETCH(QString, trouble);
    QFETCH(QString, words);
    QFETCH(QString, logged);

    LogCapture log;
    ModuleUnderTest m;
    m.link->discovery()->setHintDelay(300);
    QStringList errors;
    connect(m.link, &Ev3::errorChanged, this, [&] {
        if (!m.link->error().isEmpty())
            errors << m.link->error();
    });
    std::unique_ptr<QUdpSocket> holder;
    std::vector<std::unique_ptr<Beaconer>> others;
    // What the test sends while the module searches.
    std::function<void()> beacon = [this] {
        brick->sendBeacon();
    };

    if (trouble == QLatin1String("silence")) {
        beacon = [this] {
            brick->sendDatagram("no beacon", 40001);
        };
    } else if (trouble == QLatin1String("others")) {
        QVERIFY(m.writeBrick(QStringLiteral("Lab9")));
        others.push_back(std::make_unique<Beaconer>("001653000007", "Lab7", "127.0.0.3"));
        others.push_back(std::make_unique<Beaconer>("001653000002", "Table2", "127.0.0.4"));
        others.push_back(std::make_unique<Beaconer>("001653000003", "Lab3", "127.0.0.2"));
        beacon = [&others] {
            for (const auto &other : others)
                other->send();
        };
    } else if (trouble == QLatin1String("absent")) {
        QVERIFY(m.writeBrick(QStringLiteral("00165300FFFF")));
    } else if (trouble == QLatin1String("refuse")) {
        brick->setUnlockMode(FakeBrick::Refuse);
    } else if (trouble == QLatin1String("silent")) {
        brick->setUnlockMode(FakeBrick::Silent);
    } else if (trouble == QLatin1String("busy")) {
        brick->setUnlockMode(FakeBrick::Close);
    } else if (trouble == QLatin1String("port")) {
        // Another program holds the port without sharing it.
        holder = std::make_unique<QUdpSocket>();
        QVERIFY(holder->bind(QHostAddress::Any, Ev3Discovery::Port));
    }
    m.createComponent();
    if (trouble == QLatin1String("close")) {
        brick->sendBeacon();
        QVERIFY(m.waitForState(Ev3::Connected));
        brick->closeClient();
        beacon = [] {
        };
    }

    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            if (m.link->connectionState() == Ev3::Searching)
                beacon();
            return m.text("brickState").contains(words);
        }(),
        10000);
    QVERIFY2(m.module->statusText().contains(words), qPrintable(m.module->statusText()));
    // The same words after the state, which the status line says in words
    // of its own ("Not connected" for Disconnected).
    const QString state = m.text("brickState");
    const QString dash = QStringLiteral(" \u2014 ");
    QVERIFY2(state.contains(dash), qPrintable(state));
    QVERIFY2(m.module->statusText().startsWith(QLatin1String("Brick: ")),
             qPrintable(m.module->statusText()));
    QCOMPARE(m.module->statusText().mid(m.module->statusText().indexOf(dash)),
             state.mid(state.indexOf(dash)));
    QVERIFY2(!log.containing(logged + words).isEmpty(), qPrintable(logged + words));
    // The no-beacon hint only where none came at all.
    if (trouble != QLatin1String("silence") && trouble != QLatin1String("close"))
        QVERIFY2(!m.text("brickState").contains(QLatin1String("No EV3 beacon")),
                 qPrintable(m.text("brickState")));
    // Whatever the words, the link's error property keeps its fixed texts.
    for (const QString &error : qAsConst(errors))
        QVERIFY2(fixedErrors.contains(error), qPrintable(error));

    if (trouble == QLatin1String("port")) {
        // The module tries again every second; the log hears of it once.
        const int tries = errors.size();
        QTRY_VERIFY_WITH_TIMEOUT(errors.size() >= tries + 2, 5000);
        QCOMPARE(log.containing(words).size(), 1);
    }
}

QTEST_GUILESS_MAIN(tst_Words)
#include "tst_words.moc"
