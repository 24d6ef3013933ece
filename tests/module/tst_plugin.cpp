/*
 * Loads a built Qt plugin from EV3_PLUGIN_PATH and checks it from three sides: the JSON that
 * QPluginLoader reports, the raw bytes its exported query function returns, and the lifetime of
 * its root object. The tests keep no members, but they load the same library into one process.
 */
#include <QJsonObject>
#include <QLibrary>
#include <QPluginLoader>
#include <QPointer>
#include <QtTest>

class tst_Plugin : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void metadataAsTheLoaderSeesIt();
    void metadataBytes();
    void instanceIsOneModuleUntilDeleted();
};

void tst_Plugin::metadataAsTheLoaderSeesIt()
{
    QPluginLoader loader(QStringLiteral(EV3_PLUGIN_PATH));
    const QJsonObject meta = loader.metaData();
    QCOMPARE(meta.value(QLatin1String("IID")).toString(), QStringLiteral("zulen.Qt.zuPlugin"));
    QCOMPARE(meta.value(QLatin1String("className")).toString(), QStringLiteral("Ev3LegoModule"));
    QVERIFY(!meta.contains(QLatin1String("MetaData")));
}

void tst_Plugin::metadataBytes()
{
    QLibrary library(QStringLiteral(EV3_PLUGIN_PATH));
    QVERIFY2(library.load(), qPrintable(library.errorString()));
    using Query = const char *(*)();
    auto query = reinterpret_cast<Query>(library.resolve("qt_plugin_query_metadata"));
    QVERIFY(query);

    // The pieces add up to 12 + 7 + 17 + 2 + 13 + 1 = 52 bytes. In CBOR 0x71 and 0x6d announce
    // texts of 17 and 13 bytes, so a renamed string needs a new length byte too.
    QByteArray expected("QTMETADATA !", 12);
    expected += QByteArray::fromHex("00050f00"
                                    "bf"
                                    "0271");
    expected += "zulen.Qt.zuPlugin";
    expected += QByteArray::fromHex("036d");
    expected += "Ev3LegoModule";
    expected += QByteArray::fromHex("ff");
    QCOMPARE(expected.size(), 52);
    // query() gives no length, so the expected size bounds the copy. Without it QByteArray would
    // stop at the zero byte at index 12.
    QCOMPARE(QByteArray(query(), expected.size()), expected);
}

void tst_Plugin::instanceIsOneModuleUntilDeleted()
{
    QPluginLoader loader(QStringLiteral(EV3_PLUGIN_PATH));
    QPointer<QObject> first = loader.instance();
    QVERIFY2(first, qPrintable(loader.errorString()));
    QCOMPARE(first->metaObject()->className(), "Ev3LegoModule");
    QVERIFY(first->inherits("ModuleBaseAppVRK"));
    QCOMPARE(first->qt_metacast("zu.ModuleBaseLibVRK/1.0"), static_cast<void *>(first.data()));
    QCOMPARE(first->qt_metacast("ModuleBaseLibVRK"), static_cast<void *>(nullptr));

    QCOMPARE(loader.instance(), first.data());

    // A second loader of the same file reaches the same plugin entry.
    QPluginLoader other(QStringLiteral(EV3_PLUGIN_PATH));
    QCOMPARE(other.instance(), first.data());

    // Deleting the root object clears the QPointer, and the next instance() call builds a new one.
    delete first.data();
    QVERIFY(first.isNull());
    QPointer<QObject> second = loader.instance();
    QVERIFY(second);
    QCOMPARE(second->metaObject()->className(), "Ev3LegoModule");
    QCOMPARE(loader.instance(), second.data());
}

QTEST_GUILESS_MAIN(tst_Plugin)
#include "tst_plugin.moc"
