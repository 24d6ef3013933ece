// A storm of beacons against the whole loop: ev3-host, ev3-module and ev3-sim,
// each a program of its own, in one private network, and a thread of this
// test that sends valid beacons of a thousand made-up bricks to UDP 3015 at
// 100,000 a second, or as fast as it can. While it lasts, a distance sensor
// that polls every 10 ms must go on bringing every value the brick measures
// to the host; and while the module searches, its log must stay a few lines,
// not one per datagram.

#include "childprocess.h"
#include "hostprocess.h"
#include "simprocess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr int StormRate = 100000; // datagrams per second
constexpr int Unpaced = 0;
constexpr int StormBricks = 1000;

// Sends beacons of StormBricks bricks to 127.0.0.1:3015 at a rate (Unpaced:
// as fast as the thread can), on a thread of its own, until it goes.
class Storm
{
public:
    explicit Storm(int rate = StormRate)
        : m_rate(rate)
    {
        for (int i = 0; i < StormBricks; ++i)
            m_beacons.push_back(
                QStringLiteral("Serial-Number: 0016AB%1\r\nPort: 5555\r\nName: Storm%2\r\n"
                               "Protocol: EV3\r\n")
                    .arg(QStringLiteral("%1").arg(i, 6, 16, QLatin1Char('0')).toUpper())
                    .arg(i)
                    .toLatin1());
        m_thread = std::thread([this] { run(); });
    }
    ~Storm()
    {
        m_stop = true;
        m_thread.join();
    }
    qint64 sent() const { return m_sent; }

private:
    void run()
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(3015);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto start = std::chrono::steady_clock::now();
        qint64 i = 0;
        while (!m_stop) {
            // On schedule: the i-th datagram is due at i / rate seconds.
            const auto due
                = start + std::chrono::microseconds(m_rate == Unpaced ? 0 : i * 1000000 / m_rate);
            if (due > std::chrono::steady_clock::now()) {
                std::this_thread::sleep_until(due);
                continue;
            }
            const QByteArray &beacon = m_beacons[size_t(i % StormBricks)];
            if (::sendto(fd, beacon.constData(), size_t(beacon.size()), 0,
                         reinterpret_cast<const sockaddr *>(&to), sizeof to)
                > 0)
                ++m_sent;
            ++i;
        }
        ::close(fd);
    }

    const int m_rate;
    std::vector<QByteArray> m_beacons;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_sent{0};
};

} // namespace

class tst_BeaconStorm : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void readingsKeepFlowing_data();
    void readingsKeepFlowing();
    void searchLogStaysSmall();

private:
    bool run(const QString &command, int timeoutMs = 5000);
    int logLines() const;

    QTemporaryDir m_dir;
    SimProcess *m_sim = nullptr;
    HostProcess *m_host = nullptr;
    ChildProcess *m_module = nullptr;
};

void tst_BeaconStorm::init()
{
    m_sim = new SimProcess;
    // Beacons only when asked, once the sensor has its period.
    QVERIFY(m_sim->start({QStringLiteral("--beacon-to"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("--beacon-interval"), QStringLiteral("0")}));
    m_host = new HostProcess;
    QVERIFY(m_host->start({QStringLiteral("--json")}));
    m_module = new ChildProcess;
    m_module->setStandardOutputFile(QProcess::nullDevice());
    m_module->setStandardErrorFile(m_dir.filePath(QStringLiteral("module.log")));
    m_module->start(QStringLiteral(EV3_MODULE_PATH), QStringList());
    QVERIFY(m_module->waitForStarted());
    QVERIFY(!m_host->waitFor(QStringLiteral("ready"), {}, 10000).isEmpty());
    m_sim->control(QStringLiteral("sensor 1 100 ultrasonic"));
    QVERIFY(run(QStringLiteral("create Ev3DistanceSensor as distance")));
    QVERIFY(run(QStringLiteral("set distance timeout 10")));
    m_sim->control(QStringLiteral("beacon"));
    QVERIFY(
        !m_sim->waitForEvent(QStringLiteral("unlock"), {{"result", "accepted"}}, 10000).isEmpty());
    QVERIFY(run(QStringLiteral("wait-value distance distance == 100 10s")));
}

void tst_BeaconStorm::cleanup()
{
    delete m_module;
    m_module = nullptr;
    delete m_host;
    m_host = nullptr;
    if (m_sim)
        m_sim->stop();
    delete m_sim;
    m_sim = nullptr;
}

bool tst_BeaconStorm::run(const QString &command, int timeoutMs)
{
    m_host->send(command);
    const QJsonObject result = m_host->result(command, timeoutMs);
    if (!result.value(QStringLiteral("ok")).toBool()) {
        qWarning().noquote() << "host command failed:" << command
                             << QJsonDocument(result).toJson(QJsonDocument::Compact);
        return false;
    }
    return true;
}

int tst_BeaconStorm::logLines() const
{
    QFile log(m_dir.filePath(QStringLiteral("module.log")));
    return log.open(QIODevice::ReadOnly) ? int(log.readAll().count('\n')) : -1;
}

void tst_BeaconStorm::readingsKeepFlowing_data()
{
    QTest::addColumn<int>("rate");
    QTest::newRow("100,000 a second") << StormRate;
    QTest::newRow("as fast as a thread sends") << Unpaced;
}

void tst_BeaconStorm::readingsKeepFlowing()
{
    QFETCH(int, rate);
    const int seen = m_sim->events().size();
    Storm storm(rate);
    // Every distance the brick measures reaches the host while the storm
    // lasts, each within a few seconds (a loaded machine is slow, not dead).
    // The brick holds each for 200 ms at least: the storm lasts seconds.
    QElapsedTimer held;
    for (int value = 1; value <= 20; ++value) {
        if (value > 1 && held.elapsed() < 200)
            QTest::qWait(int(200 - held.elapsed()));
        held.start();
        m_sim->control(QStringLiteral("sensor 1 %1 ultrasonic").arg(value));
        QVERIFY2(!m_host
                      ->waitFor(
                          [value](const QJsonObject &line) {
                              return line.value("type") == QLatin1String("event")
                                  && line.value("object") == QLatin1String("distance")
                                  && line.value("value").toDouble() == value;
                          },
                          5000)
                      .isEmpty(),
                 qPrintable(QStringLiteral("distance %1 did not reach the host; %2 beacons sent")
                                .arg(value)
                                .arg(storm.sent())));
    }
    // It was a storm: most of what 100,000 a second for 4 s would be.
    QVERIFY2(storm.sent() > 2 * StormRate, qPrintable(QString::number(storm.sent())));
    // The link held through it, and the module still answers its host.
    for (const QJsonObject &event : m_sim->events().mid(seen))
        QVERIFY(event.value(QStringLiteral("event")) != QLatin1String("disconnect"));
    QVERIFY(run(QStringLiteral("ping")));
    QCOMPARE(m_module->state(), QProcess::Running);
}

void tst_BeaconStorm::searchLogStaysSmall()
{
    // Told to take a brick that is not there: it drops its own and searches,
    // hearing every beacon of the storm, each of another brick.
    QVERIFY(run(QStringLiteral("set module brick 001600000001")));
    QVERIFY(run(QStringLiteral("wait-value module brickState == Searching 10s")));
    const int before = logLines();
    qint64 sent = 0;
    {
        Storm storm;
        QTRY_VERIFY_WITH_TIMEOUT(storm.sent() >= 2 * StormRate, 30000);
        sent = storm.sent();
    }
    QVERIFY(run(QStringLiteral("ping")));
    // A few hundred bricks are named, once each, and the rest counted (a
    // line a minute), not a line per beacon: a thousand bricks, hundreds of
    // thousands of beacons.
    const int lines = logLines() - before;
    QVERIFY2(lines <= 300,
             qPrintable(QStringLiteral("%1 lines for %2 beacons").arg(lines).arg(sent)));
    QCOMPARE(m_module->state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(tst_BeaconStorm)
#include "tst_beaconstorm.moc"
