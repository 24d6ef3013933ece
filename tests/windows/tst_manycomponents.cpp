// The module window with many components: views exist only for those in
// sight, a history outlives its view, and creating and destroying components
// again and again leaves the process's memory where it was.

#include "componentbase.h"
#include "modulebaseappvrk.h"
#include "zucomponentview.h"
#include "zuvalueplot.h"
#include "zuwindow.h"

#include <QFile>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

#include "residentmemory.h"

#include <unistd.h>

namespace {

// There the tests that bound resident memory only run the cycles, for the
// sanitizer to check them.
constexpr bool residentMemoryTells = ResidentMemory::tells;

qint64 residentKiB()
{
    const qint64 bytes = ResidentMemory::bytes();
    return bytes < 0 ? -1 : bytes / 1024;
}

// What the event loop would do next: layouts, paints, deferred deletes.
void settle()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

} // namespace

// A sensor-like component: two plotted outputs, a bool, a setting.
class ManyTestComponent : public ComponentBase
{
    Q_OBJECT

public:
    ManyTestComponent()
    {
        setName(QStringLiteral("ManyTestSensor"));
        bindObject(reading, QStringLiteral("reading"), FlagInOut | FlagReadable);
        bindObject(count, QStringLiteral("count"), FlagInOut | FlagReadable);
        bindObject(pressed, QStringLiteral("pressed"), FlagInOut | FlagReadable);
        bindObject(timeout, QStringLiteral("timeout"), FlagReadable | FlagWritable | FlagSetting);
    }

    void report(float value)
    {
        *reading.valuePointer = value;
        reading.setEvent();
    }

    zuObject<float> reading{0.0f};
    zuObject<int> count{0};
    zuObject<bool> pressed{false};
    zuObject<int> timeout{100};
};

class ManyTestModule : public ModuleBaseAppVRK
{
    Q_OBJECT

public:
    ManyTestModule()
        : ModuleBaseAppVRK(QStringLiteral("ManyTestModule"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("8080"))
    {
        declareComponent(new ManyTestComponent);
    }

    ManyTestComponent *create()
    {
        return static_cast<ManyTestComponent *>(createComponent(prototypeIds.first()));
    }
};

class tst_ManyComponents : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void onlyComponentsInSightHaveViews();
    void viewsFollowTheScrolling();
    void destroyingTheLastInSightShowsThoseBefore();
    void historyOutlivesItsView();
    void listPlacesViewsInIdOrderWithoutOverlap();
    void memoryPerComponentStaysSmall();
    void createDestroyCyclesKeepMemoryFlat();
    void destroyedComponentsGiveMemoryBack();
};

void tst_ManyComponents::onlyComponentsInSightHaveViews()
{
    ManyTestModule module;
    zuWindow window(&module);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QList<quint16> ids;
    for (int i = 0; i < 500; ++i)
        ids.append(module.create()->componentId);
    settle();

    // The first ones are in sight; far fewer views than components.
    QVERIFY(window.componentView(ids.first()));
    QVERIFY(!window.componentView(ids.last()));
    const int built = window.componentViews().size();
    QVERIFY2(built > 0 && built < 40, qPrintable(QString::number(built)));
    QCOMPARE(window.componentList()->count(), 500);
    // The list is as tall as all of them, so the scroll bar reaches them.
    const int height = window.componentList()->entryHeight(ids.first());
    QVERIFY(height > 0);
    QCOMPARE(window.componentList()->height(), 500 * height);
    QVERIFY(window.findChild<QScrollArea *>()->verticalScrollBar()->maximum() > 400 * height);
}

void tst_ManyComponents::viewsFollowTheScrolling()
{
    ManyTestModule module;
    zuWindow window(&module);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QList<ManyTestComponent *> components;
    for (int i = 0; i < 300; ++i)
        components.append(module.create());
    settle();
    ManyTestComponent *last = components.last();
    last->report(7.5f);

    window.showComponent(last->componentId);
    settle();
    zuComponentView *view = window.componentView(last->componentId);
    QVERIFY(view);
    QVERIFY(view->isVisible());
    // It lies in the viewport, where the list says it starts.
    QScrollArea *scroll = window.findChild<QScrollArea *>();
    const QRect inViewport(view->mapTo(scroll->viewport(), QPoint(0, 0)), view->size());
    QVERIFY(scroll->viewport()->rect().intersects(inViewport));
    QCOMPARE(view->y(), window.componentList()->top(last->componentId));
    // Its value shows at once, not a refresh later.
    QCOMPARE(view->valueLabel(QStringLiteral("reading"))->text(), QStringLiteral("7.5"));
    // The first ones went out of sight and their views with them.
    QVERIFY(!window.componentView(components.first()->componentId));

    // Destroying one in sight: the next moves up into its place.
    const quint16 gone = components.at(components.size() - 2)->componentId;
    const int top = window.componentList()->top(gone);
    module.destroyComponent(gone);
    settle();
    QVERIFY(!window.componentView(gone));
    QTRY_COMPARE(window.componentView(last->componentId)->y(), top);
}

void tst_ManyComponents::destroyingTheLastInSightShowsThoseBefore()
{
    ManyTestModule module;
    zuWindow window(&module);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QList<quint16> ids;
    for (int i = 0; i < 300; ++i)
        ids.append(module.create()->componentId);
    // At once, before the event loop has run: the scroll range is made
    // current first.
    window.showComponent(ids.last());
    QVERIFY(window.componentView(ids.last()));
    settle();
    QVERIFY(!window.componentView(ids.at(240)));

    // The list shrinks under the shown part: the scroll area moves up, and
    // those now at the end come into sight, each where the list says.
    for (int i = 250; i < 300; ++i)
        module.destroyComponent(ids.at(i));
    const quint16 last = ids.at(249);
    QTRY_VERIFY(window.componentView(last) && window.componentView(last)->isVisible());
    QTRY_VERIFY(window.componentView(ids.at(248)));
    QCOMPARE(window.componentView(last)->y(), window.componentList()->top(last));
    QCOMPARE(window.componentView(ids.at(248))->y(), window.componentList()->top(ids.at(248)));
    QCOMPARE(window.componentList()->height(),
             window.componentList()->top(last) + window.componentList()->entryHeight(last));
}

void tst_ManyComponents::historyOutlivesItsView()
{
    ManyTestModule module;
    zuWindow window(&module);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    ManyTestComponent *first = module.create();
    for (int i = 0; i < 300; ++i)
        module.create();
    settle();

    first->report(1.0f);
    QCOMPARE(
        window.componentView(first->componentId)->plot(QStringLiteral("reading"))->sampleCount(),
        1);
    // Out of sight: no view, but its values are still recorded.
    window.showComponent(module.componentMap.lastKey());
    settle();
    QVERIFY(!window.componentView(first->componentId));
    first->report(2.0f);
    first->setLive(false);
    first->report(3.0f); // not live: no sample
    first->setLive(true);
    first->report(4.0f);

    window.showComponent(first->componentId);
    settle();
    zuComponentView *view = window.componentView(first->componentId);
    QVERIFY(view);
    zuValuePlot *plot = view->plot(QStringLiteral("reading"));
    QCOMPARE(plot->sampleCount(), 3);
    QTRY_COMPARE(plot->stretches().size(), 2);
    QCOMPARE(plot->stretches().first().first().y(), 1.0);
    QCOMPARE(plot->stretches().last().last().y(), 4.0);
    QCOMPARE(view->valueLabel(QStringLiteral("reading"))->text(), QStringLiteral("4"));
}

void tst_ManyComponents::listPlacesViewsInIdOrderWithoutOverlap()
{
    ManyTestModule module;
    zuWindow window(&module);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QList<quint16> ids;
    for (int i = 0; i < 40; ++i)
        ids.append(module.create()->componentId);
    // Gone from the middle and the top: the rest close up.
    for (const int index : {0, 5, 6, 20})
        module.destroyComponent(ids.at(index));
    settle();

    // The places close up a moment later, all at once.
    QTRY_VERIFY(window.componentView(ids.at(1)) && window.componentView(ids.at(1))->y() == 0);
    const QList<zuComponentView *> views = window.componentViews();
    QVERIFY(views.size() >= 2);
    for (int i = 1; i < views.size(); ++i) {
        QVERIFY(views.at(i - 1)->componentId() < views.at(i)->componentId());
        QCOMPARE(views.at(i)->y(),
                 views.at(i - 1)->y() + views.at(i - 1)->height() + zuComponentList::Spacing);
    }
    QCOMPARE(views.first()->componentId(), ids.at(1));
}

void tst_ManyComponents::memoryPerComponentStaysSmall()
{
    ManyTestModule module;
    zuWindow window(&module);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // One-time costs (the first charts, fonts) before the base line.
    for (int i = 0; i < 20; ++i)
        module.destroyComponent(module.create()->componentId);
    settle();
    const qint64 before = residentKiB();
    QVERIFY(before > 0);

    const int count = 2000;
    for (int i = 0; i < count; ++i) {
        module.create()->report(float(i));
        settle();
    }
    if (!residentMemoryTells)
        QSKIP("resident memory under AddressSanitizer says nothing of the window's");
    // A view with its charts for each would be well over 100 KiB apiece.
    const qint64 perComponent = (residentKiB() - before) / count;
    QVERIFY2(perComponent < 24, qPrintable(QStringLiteral("%1 KiB").arg(perComponent)));
}

void tst_ManyComponents::createDestroyCyclesKeepMemoryFlat()
{
    ManyTestModule module;
    zuWindow window(&module);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const int count = 400;
    const auto cycle = [&module, count] {
        QList<quint16> ids;
        for (int i = 0; i < count; ++i) {
            ManyTestComponent *component = module.create();
            component->report(float(i));
            ids.append(component->componentId);
            settle();
        }
        for (const quint16 id : qAsConst(ids)) {
            module.destroyComponent(id);
            settle();
        }
    };

    // The first cycles leave what malloc keeps for the next.
    cycle();
    cycle();
    const qint64 warm = residentKiB();
    QVERIFY(warm > 0);
    QList<qint64> after;
    for (int i = 0; i < 6; ++i) {
        cycle();
        after.append(residentKiB());
    }
    QVERIFY(window.componentViews().isEmpty());
    QCOMPARE(window.componentList()->height(), 0);
    if (!residentMemoryTells)
        QSKIP("resident memory under AddressSanitizer says nothing of the window's");
    // A cycle that kept even 5 KiB per component would add 2 MB each time.
    const qint64 margin = 4 * 1024;
    for (const qint64 resident : qAsConst(after)) {
        QVERIFY2(resident <= warm + margin,
                 qPrintable(QStringLiteral("warm %1 KiB, then %2")
                                .arg(warm)
                                .arg(QString::number(after.first()) + QStringLiteral("..")
                                     + QString::number(after.last()))));
    }
}

void tst_ManyComponents::destroyedComponentsGiveMemoryBack()
{
    ManyTestModule module;
    zuWindow window(&module);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (int i = 0; i < 20; ++i)
        module.destroyComponent(module.create()->componentId);
    settle();
    const qint64 before = residentKiB();

    QList<quint16> ids;
    for (int i = 0; i < 3000; ++i) {
        ManyTestComponent *component = module.create();
        component->report(float(i));
        ids.append(component->componentId);
    }
    settle();
    const qint64 peak = residentKiB();
    QVERIFY2(peak - before > 4 * 1024, qPrintable(QString::number(peak - before)));
    for (const quint16 id : qAsConst(ids))
        module.destroyComponent(id);
    settle();
    QVERIFY(window.componentViews().isEmpty());
    if (!residentMemoryTells)
        QSKIP("resident memory under AddressSanitizer says nothing of the window's");
    // A moment after the last destroy the window hands the freed pages back:
    // most of what the components took.
    const qint64 bound = before + (peak - before) / 4;
    QTRY_VERIFY2_WITH_TIMEOUT(residentKiB() <= bound,
                              qPrintable(QStringLiteral("before %1 KiB, peak %2, now %3")
                                             .arg(before)
                                             .arg(peak)
                                             .arg(residentKiB())),
                              zuWindow::ReleaseDelay + 4000);
}

QTEST_MAIN(tst_ManyComponents)
#include "tst_manycomponents.moc"
