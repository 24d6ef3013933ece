#include "ev3.h"
#include "ev3legomodule.h"
#include "fakebrick.h"
#include "zuwindow.h"

#include <QLabel>
#include <QSignalSpy>
#include <QtTest>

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
};

void tst_StatusText::idleLinkAtStart()
{
    Ev3LegoModule module;
    QCOMPARE(module.statusText(), QStringLiteral("Brick: Disconnected"));
}

void tst_StatusText::followsTheLink_data()
{
    QTest::addColumn<int>("unlock");
    QTest::addColumn<QString>("expected");

    QTest::newRow("accepted") << int(FakeBrick::Accept) << QStringLiteral("Brick: Connected");
    QTest::newRow("refused") << int(FakeBrick::Refuse)
                             << QStringLiteral("Brick: Disconnected \u2014 Could not unlock EV3.");
}

void tst_StatusText::followsTheLink()
{
    QFETCH(int, unlock);
    QFETCH(QString, expected);

    FakeBrick brick;
    QVERIFY(brick.start());
    brick.setUnlockMode(FakeBrick::UnlockMode(unlock));

    Ev3LegoModule module;
    zuWindow window(&module);
    auto *shown = window.findChild<QLabel *>(QStringLiteral("statusText"));
    QVERIFY(shown);
    QStringList texts;
    connect(&module, &ModuleBaseAppVRK::statusTextChanged, this,
            [&] { texts.append(module.statusText()); });

    // The first component starts the search.
    QVERIFY(module.createComponent(module.prototypeIds.at(1)));
    QCOMPARE(module.statusText(), QStringLiteral("Brick: Searching"));
    QCOMPARE(shown->text(), QStringLiteral("Brick: Searching"));

    // Beacon until the link has been through the handshake.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            if (module.link()->connectionState() == Ev3::Searching)
                brick.sendBeacon();
            return texts.contains(expected);
        }(),
        10000);
    // Every change reached the window, in the end the current one.
    QCOMPARE(shown->text(), module.statusText());
    QVERIFY(texts.contains(QStringLiteral("Brick: Connecting")));
}

QTEST_MAIN(tst_StatusText)
#include "tst_statustext.moc"
