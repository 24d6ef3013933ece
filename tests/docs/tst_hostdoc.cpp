// docs/ev3-host.md shows a script and what ev3-host prints when it runs
// against the module and the simulator. This test runs that very script
// against ev3-module and ev3-sim and compares what ev3-host prints with the
// page, line by line, so the page cannot drift from the programs: a changed
// catalogue, message or output format fails it.
//
// Masked, on both sides, because they differ from run to run or from release
// to release and say nothing about the example: ev3-host's version on its
// first line and the module's source port on the "module connected" line.

#include "childprocess.h"
#include "hostprocess.h"
#include "simprocess.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QtTest>

namespace {

// The fenced block that follows the marker line "<!-- ev3-host example: <what> -->".
QStringList exampleBlock(const QStringList &page, const QString &what)
{
    const QString marker = QStringLiteral("<!-- ev3-host example: %1 -->").arg(what);
    int i = page.indexOf(marker);
    if (i < 0)
        return {};
    while (++i < page.size() && !page.at(i).startsWith(QLatin1String("```"))) { }
    QStringList block;
    while (++i < page.size() && !page.at(i).startsWith(QLatin1String("```")))
        block << page.at(i);
    return i < page.size() ? block : QStringList();
}

QString masked(QString line)
{
    static const QRegularExpression version(QStringLiteral("^ev3-host \\S+ listening "));
    static const QRegularExpression peer(
        QStringLiteral("^(module connected from 127\\.0\\.0\\.1:)\\d+$"));
    line.replace(version, QStringLiteral("ev3-host <version> listening "));
    line.replace(peer, QStringLiteral("\\1<port>"));
    return line;
}

} // namespace

class tst_HostDoc : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void exampleIsWhatTheProgramsPrint();
};

void tst_HostDoc::exampleIsWhatTheProgramsPrint()
{
    QFile doc(QStringLiteral(EV3_HOST_DOC));
    QVERIFY(doc.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList page = QString::fromUtf8(doc.readAll()).split(QLatin1Char('\n'));
    const QStringList script = exampleBlock(page, QStringLiteral("script"));
    const QStringList expected = exampleBlock(page, QStringLiteral("output"));
    QVERIFY2(!script.isEmpty(), "the page has no example script block");
    QVERIFY2(!expected.isEmpty(), "the page has no example output block");

    QTemporaryFile file;
    QVERIFY(file.open());
    file.write(script.join(QLatin1Char('\n')).toUtf8() + '\n');
    file.flush();

    // The brick of the page: an ultrasonic sensor on input port 1 that reads
    // 42.5. It beacons only on cue (below), so the link comes up once the
    // sensor has its period and its readings come at that pace.
    SimProcess sim;
    QVERIFY(sim.start({QStringLiteral("--beacon-to"), QStringLiteral("127.0.0.1"),
                       QStringLiteral("--beacon-interval"), QStringLiteral("0")}));
    QVERIFY(sim.control(QStringLiteral("sensor 1 42.5 ultrasonic"))
                .value(QStringLiteral("ok"))
                .toBool());

    HostProcess host;
    QVERIFY(
        host.start({QStringLiteral("--script"), file.fileName(), QStringLiteral("--keep-going")}));
    ChildProcess module;
    module.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    module.setStandardOutputFile(QProcess::nullDevice());
    module.start(QStringLiteral(EV3_MODULE_PATH), QStringList());
    QVERIFY(module.waitForStarted());

    // The cue: the script waits for the first reading.
    QVERIFY2(host.waitForText(QStringLiteral("\n> wait-value "), 15000), qPrintable(host.text()));
    QJsonObject unlocked;
    for (int attempt = 0; attempt < 5 && unlocked.isEmpty(); ++attempt) {
        sim.control(QStringLiteral("beacon"));
        unlocked = sim.waitForEvent(QStringLiteral("unlock"), {{"result", "accepted"}}, 2000);
    }
    QVERIFY2(!unlocked.isEmpty(), "the module never unlocked the brick");

    QVERIFY(QTest::qWaitFor([&] { return host.process().state() == QProcess::NotRunning; }, 30000));
    // The script's last command fails on purpose.
    QCOMPARE(host.waitForExit(), 1);
    module.terminate();
    QVERIFY(module.waitForFinished(5000));

    QStringList actual = host.text().split(QLatin1Char('\n'));
    if (!actual.isEmpty() && actual.constLast().isEmpty())
        actual.removeLast();
    const int lines = int(qMax(actual.size(), expected.size()));
    for (int i = 0; i < lines; ++i) {
        const QString want = i < expected.size() ? masked(expected.at(i)) : QString();
        const QString got = i < actual.size() ? masked(actual.at(i)) : QString();
        if (want == got)
            continue;
        // The whole run, ready to paste into the page.
        qInfo().noquote() << "ev3-host printed:\n" + actual.join(QLatin1Char('\n'));
        QFAIL(qPrintable(QStringLiteral("line %1 of the example output differs:\n"
                                        "  page: %2\n  run:  %3")
                             .arg(i + 1)
                             .arg(i < expected.size() ? want : QStringLiteral("(nothing)"),
                                  i < actual.size() ? got : QStringLiteral("(nothing)"))));
    }
}

QTEST_GUILESS_MAIN(tst_HostDoc)
#include "tst_hostdoc.moc"
