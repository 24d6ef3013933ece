// The standalone ev3-module started as on a machine without a display, or
// with a DISPLAY that no server holds: it says once that it runs offscreen
// and then works (reaches its host, answers a Ping) instead of aborting in
// Qt's platform start. A platform the user chose, through the environment or
// Qt's -platform argument, is left alone.

#include "childprocess.h"
#include "hostprotocol.h"
#include "modulebaseappvrk.h"

#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace HostProtocol;

namespace {

const QByteArray offscreenLine
    = "ev3-module: no display (DISPLAY and WAYLAND_DISPLAY are unset); running offscreen\n";
// A display no X server holds, inside the test's private network (which
// has its own abstract sockets) and on no machine's usual numbers.
const QByteArray missingDisplay = ":64999";
const QByteArray missingDisplayLine
    = "ev3-module: no display (cannot open DISPLAY=:64999); running offscreen\n";

// A bare environment: none of the display variables, nothing of the test's
// own QT_QPA_PLATFORM; the sanitizers' settings pass, so that a sanitizer
// build still checks the module.
QProcessEnvironment bareEnvironment()
{
    const QProcessEnvironment outer = QProcessEnvironment::systemEnvironment();
    QProcessEnvironment environment;
    for (const QString &name : outer.keys()) {
        if (name == QLatin1String("PATH") || name == QLatin1String("HOME")
            || name.endsWith(QLatin1String("SAN_OPTIONS")))
            environment.insert(name, outer.value(name));
    }
    return environment;
}

} // namespace

class tst_Offscreen : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void startsWithoutDisplay_data();
    void startsWithoutDisplay();

private:
    VRKPacket next(int timeout = 10000);

    QTcpServer m_host;
    ChildProcess m_module;
    QTcpSocket *m_peer = nullptr;
    PacketReader m_reader;
};

void tst_Offscreen::init()
{
    QVERIFY(m_host.listen(QHostAddress::LocalHost, 8080));
    m_reader.clear();
}

void tst_Offscreen::cleanup()
{
    if (m_module.state() != QProcess::NotRunning) {
        m_module.terminate();
        if (!m_module.waitForFinished(5000))
            m_module.kill();
        m_module.waitForFinished();
    }
    delete m_peer;
    m_peer = nullptr;
    m_host.close();
}

VRKPacket tst_Offscreen::next(int timeout)
{
    QElapsedTimer timer;
    timer.start();
    VRKPacket packet;
    while (m_reader.next(packet) != PacketReader::Packet) {
        if (timer.elapsed() > timeout)
            return VRKPacket{0, {}};
        if (m_peer->bytesAvailable() || m_peer->waitForReadyRead(100))
            m_reader.append(m_peer->readAll());
    }
    return packet;
}

void tst_Offscreen::startsWithoutDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QByteArray>("line"); // the offscreen line said, or none

    QTest::newRow("no display") << QStringList() << QString() << QByteArray() << offscreenLine;
    // Qt would abort ("Reinstalling the application may fix this problem.").
    QTest::newRow("a display that is not there")
        << QStringList() << QString() << missingDisplay << missingDisplayLine;
    QTest::newRow("QT_QPA_PLATFORM chosen")
        << QStringList() << QStringLiteral("offscreen") << QByteArray() << QByteArray();
    QTest::newRow("-platform chosen")
        << QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen")} << QString()
        << missingDisplay << QByteArray();
    QTest::newRow("--platform chosen")
        << QStringList{QStringLiteral("--platform"), QStringLiteral("minimal")} << QString()
        << QByteArray() << QByteArray();
}

void tst_Offscreen::startsWithoutDisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, platform);
    QFETCH(QByteArray, display);
    QFETCH(QByteArray, line);

    QProcessEnvironment environment = bareEnvironment();
    if (!platform.isEmpty())
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    if (!display.isEmpty())
        environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
    m_module.setProcessEnvironment(environment);
    m_module.start(QStringLiteral(EV3_MODULE_PATH), arguments);
    QVERIFY(m_module.waitForStarted());

    // Running means reaching the host: the Qt application and the window are
    // up by then. A Ping answered shows the event loop turning.
    // A module that aborts ends the wait at once.
    QTRY_VERIFY_WITH_TIMEOUT(
        m_host.hasPendingConnections() || m_module.state() == QProcess::NotRunning, 10000);
    if (!m_host.hasPendingConnections())
        QFAIL(qPrintable(QStringLiteral("the module ended (exit %1): %2")
                             .arg(m_module.exitCode())
                             .arg(QString::fromLocal8Bit(m_module.readAllStandardError()))));
    m_peer = m_host.nextPendingConnection();
    QCOMPARE(next().type, quint8(Hello));
    QByteArray ping;
    PayloadWriter(ping).u32(77);
    m_peer->write(frame(VRKPacket{Ping, ping}));
    VRKPacket answer;
    do {
        answer = next();
    } while (answer.type != 0 && answer.type != Ok);
    QCOMPARE(answer.type, quint8(Ok));
    QCOMPARE(PayloadReader(answer.payload).u32(), 77u);
    QCOMPARE(m_module.state(), QProcess::Running);

    // Ended, the module has written all it will: its standard error holds
    // the offscreen line exactly once, as its first line, or not at all.
    m_module.terminate();
    QVERIFY(m_module.waitForFinished(5000));
    const QByteArray said = m_module.readAllStandardError();
    if (!line.isEmpty()) {
        QVERIFY2(said.startsWith(line), said.constData());
        QCOMPARE(said.count(line), 1);
    } else {
        QVERIFY2(!said.contains("running offscreen"), said.constData());
    }
}

QTEST_GUILESS_MAIN(tst_Offscreen)
#include "tst_offscreen.moc"
