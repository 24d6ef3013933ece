/*
 * Starts the checker program as a separate process, once per table row, and compares its exit code
 * with the one the row expects. The data slot supplies an argument list and a code; the test slot
 * waits for the process, collects stderr and then also checks what was printed. Paths to the
 * checker, the plugin and the fixtures come in as build-time macros.
 */
#include <QProcess>
#include <QtTest>

// Runs ev3-plugin-check as a user or the package test does and checks its
// verdict by exit code.
class tst_PluginCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void exitCode_data();
    void exitCode();
};

void tst_PluginCheck::exitCode_data()
{
    const QString fixtures = QStringLiteral(EV3_FIXTURES "/");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    // The codes go by kind of failure: 1 for a file that is missing or no plugin, 2 for wrong
    // arguments, 3 for a plugin with another IID or class, 4 for one without the module interface.
    QTest::newRow("the module") << QStringList{QStringLiteral(EV3_PLUGIN_PATH)} << 0;
    QTest::newRow("no such file") << QStringList{fixtures + QStringLiteral("missing.so")} << 1;
    QTest::newRow("a library, not a plugin") << QStringList{QStringLiteral(EV3_ZUTOOLS_PATH)} << 1;
    QTest::newRow("two plugins") << QStringList{QStringLiteral(EV3_PLUGIN_PATH),
                                                QStringLiteral(EV3_PLUGIN_PATH)}
                                 << 2;
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus")} << 2;
    QTest::newRow("other IID") << QStringList{fixtures + QStringLiteral("libfixture_wrongiid.so")}
                               << 3;
    QTest::newRow("other class") << QStringList{fixtures
                                                + QStringLiteral("libfixture_wrongclass.so")}
                                 << 3;
    QTest::newRow("no module interface")
        << QStringList{fixtures + QStringLiteral("libfixture_nointerface.so")} << 4;
}

void tst_PluginCheck::exitCode()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QProcess checker;
    checker.start(QStringLiteral(EV3_CHECKER), arguments);
    QVERIFY(checker.waitForFinished(30000));
    const QByteArray errors = checker.readAllStandardError();
    // A crashed process has no meaningful exit code, so this comes before the code is compared.
    QCOMPARE(checker.exitStatus(), QProcess::NormalExit);
    QVERIFY2(checker.exitCode() == code,
             qPrintable(QStringLiteral("exit code %1, stderr: %2")
                            .arg(checker.exitCode())
                            .arg(QString::fromUtf8(errors))));
    // A failure says why; a pass says nothing on stderr and ends with the unload.
    if (code == 0) {
        QVERIFY2(errors.isEmpty(), errors.constData());
        QVERIFY(checker.readAllStandardOutput().trimmed().endsWith("unloaded   ok"));
    } else {
        QVERIFY(errors.startsWith("ev3-plugin-check: "));
    }
}

QTEST_GUILESS_MAIN(tst_PluginCheck)
#include "tst_plugincheck.moc"
