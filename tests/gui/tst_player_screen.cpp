/*
 * Drives the player screen, and the slot that cross-fades its views, inside one process against a
 * fake network, store and power log. Tests of the whole screen build a Rig, answer its pending
 * fetch with a JSON program, then read the slot's key and content, the power log and the call
 * counters. Tests of the slot alone build a SlotRig and hand it items directly. Two kinds of time
 * are in play: timeouts move when a test advances the manual clock, while fades are Qt animations
 * that run in real time and have to be waited for with the event loop running.
 */
#include "support/fake_api.h"
#include "support/fake_cache.h"
#include "support/fake_store.h"
#include "support/gui_toolkit.h"
#include "support/manual_scheduler.h"
#include "support/player_screen_rig.h"
#include "support/power_log.h"
#include "ui/cross_fade_slot.h"
#include "ui/item_view.h"
#include "ui/player_screen.h"
#include "ui/quarter_turns.h"

#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QVariantAnimation>

using namespace krova;
using namespace krova::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// Content with a readiness of its own, as the item views have.
class PendingItem : public QQuickItem
{
    Q_OBJECT
    Q_PROPERTY(bool ready READ isReady NOTIFY readyChanged)
public:
    [[nodiscard]] bool isReady() const { return ready; }
    void makeReady()
    {
        // The flag changes before the signal goes out, so a handler that reads `ready` from the
        // signal finds it true.
        ready = true;
        emit readyChanged();
    }

signals:
    void readyChanged();

private:
    // Starts false, so a slot given this item has to wait until makeReady() is called or its own
    // wait runs out.
    bool ready = false;
};

// Runs a fade as long as the slot's from now to its end. Animations advance
// together, so a fade that the slot had started by now has ended too.
bool aFadeHasRun()
{
    QVariantAnimation fade;
    fade.setDuration(int(CrossFadeSlot::fadeTime.count()));
    fade.setStartValue(0.0);
    fade.setEndValue(1.0);
    QSignalSpy ended(&fade, &QAbstractAnimation::finished);
    fade.start();
    // Ten seconds is only a guard: on a stalled animation wait() returns false, and the caller's
    // QVERIFY fails instead of hanging.
    return ended.wait(10'000);
}

// A bare slot on screen, timed by a manual clock.
struct SlotRig
{
    QQuickWindow window;
    ManualScheduler clock;
    // Declared after the window and the clock, so it is destroyed before them and never outlives
    // the parent item and the scheduler it was given.
    std::unique_ptr<CrossFadeSlot> slot = std::make_unique<CrossFadeSlot>();

    SlotRig()
    {
        window.resize(320, 240);
        window.show();
        // This sets the visual parent only; the unique_ptr above stays the owner.
        slot->setParentItem(window.contentItem());
        slot->setSize(window.size());
        // Set before the first show(), so that the wait for readiness runs on the manual clock and
        // not in real time.
        slot->setScheduler(&clock);
    }

    // Shows a new Item under `key` and returns a guarded pointer to it. The slot takes ownership,
    // so the pointer turning null is how tests see that a view was destroyed. With `turned` the
    // slot gets a rotation that holds the item, yet the pointer is still to the inner item. The
    // factory captures locals by reference, so it must run before show() returns.
    template <typename Item> QPointer<Item> show(const QString &key, bool turned = false)
    {
        QPointer<Item> made;
        slot->show(key, [&]() -> std::unique_ptr<QQuickItem> {
            auto item = std::make_unique<Item>();
            // Noted before ownership moves on, either to the slot or into the rotation.
            made = item.get();
            if (!turned)
                return item;
            auto rotation = std::make_unique<QuarterTurnRotation>();
            rotation->setContent(std::move(item), 1);
            return rotation;
        });
        return made;
    }
    // The opacity of `item`, or of the rotation that holds it.
    static qreal shownOpacity(QQuickItem *item)
    {
        // A turned item is faded through its rotation, and its own opacity would not tell. The
        // cast also gives null when there is no parent item. `item` itself must be alive, since it
        // is dereferenced at once.
        auto *rotation = qobject_cast<QuarterTurnRotation *>(item->parentItem());
        return rotation ? rotation->opacity() : item->opacity();
    }
};

// A player screen with its power requests logged.
using Rig = ScreenRig<PowerLog>;

} // namespace

// Qt Test runs each private slot as a test, once per row of the matching _data slot where there is
// one. Each test builds its own rig on the stack, so nothing passes between tests except
// ProbeView's static members, which the test that changes them has to restore.
class TestPlayerScreen : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the first test, so that QML loaded by a rig can create ProbeView by name.
    void initTestCase() { qmlRegisterType<ProbeView>("KrovaTest", 1, 0, "ProbeView"); }

    // The state before any answer: the first fetch is out and still pending, standby is shown, and
    // the display is already kept on.
    void startsInStandbyConnectingAndAwake()
    {
        Rig rig;
        QCOMPARE(rig.key(), QString("standby"));
        QCOMPARE(rig.screen->statusText(), QString("connecting…"));
        QCOMPARE(rig.power->take(), (QStringList { "awake", "no wake" }));
        QCOMPARE(rig.api.fetches.size(), 1);
        QVERIFY(rig.screen->hasActiveFocus());
    }

    void emptyProgramLetsTheDisplaySleep()
    {
        Rig rig;
        // take() hands over the log and empties it, so what start-up logged does not mix with what
        // the answer causes.
        rig.power->take();
        // The answer has no "items" at all, which counts as an empty program.
        rig.answer({ { "nextWakeAt", "2030-01-02T07:00:00Z" } });
        QCOMPARE(rig.key(), QString("standby"));
        QCOMPARE(rig.screen->statusText(), QString());
        QCOMPARE(rig.power->take(), (QStringList { "not awake", "wake at 2030-01-02T07:00:00Z" }));

        // Every further notification while not awake asks for the wake-up again.
        rig.poll({ { "nextWakeAt", "2030-01-02T07:00:00Z" } });
        // Only the wake-up is asked for again; "not awake" is not repeated.
        QCOMPARE(rig.power->take(), (QStringList { "wake at 2030-01-02T07:00:00Z" }));

        // One millisecond short of 20 s, then the last one: the two steps pin the delay before
        // sleep from both sides.
        rig.clock.advance(19'999ms);
        QVERIFY(!rig.power->calls.contains("sleep"));
        rig.clock.advance(1ms);
        QCOMPARE(rig.power->take(), (QStringList { "sleep" }));
    }

    void itemsComingBackCancelTheSleep()
    {
        Rig rig;
        rig.answer({ { "revision", 1 } });
        // Half of the 20 s before sleep, so the sleep is still pending when the items come back.
        rig.clock.advance(10s);
        rig.power->take();
        rig.poll({ { "revision", 2 }, { "items", { item("a") } } });
        QCOMPARE(rig.power->take(), (QStringList { "awake", "no wake" }));
        // 10 s + 15 s = 25 s, past the 20 s mark, so a sleep that was not cancelled would be in
        // the log by now.
        rig.clock.advance(15s);
        QVERIFY(!rig.power->calls.contains("sleep"));
    }

    void keepAwakeEveryThirtySeconds()
    {
        Rig rig;
        // The item lasts 600 s, so no change of item falls within the 30 s, and the "awake" found
        // below comes from the repetition alone.
        rig.answer({ { "items", { item("a", { { "durationMs", 600'000 } }) } } });
        rig.power->take();
        rig.clock.advance(30s);
        QVERIFY(rig.power->take().contains("awake"));
    }

    void viewFollowsKindAndType_data()
    {
        // Raw JSON merged into the item, so that each row can leave out or misspell a field.
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<QString>("view");
        QTest::addRow("embed") << QByteArray("{\"kind\":\"embed\",\"type\":\"VIDEO\"}") << "web";
        QTest::addRow("render") << QByteArray("{\"kind\":\"render\",\"type\":\"VIDEO\"}")
                                << "render";
        QTest::addRow("video") << QByteArray("{\"type\":\"VIDEO\"}") << "video";
        QTest::addRow("image") << QByteArray("{\"type\":\"IMAGE\"}") << "image";
        // Type is matched with its case: "video" in small letters is not "VIDEO", and with an
        // unknown kind too the choice falls back to the image view.
        QTest::addRow("unknown kind and type")
            << QByteArray("{\"kind\":\"x\",\"type\":\"video\"}") << "image";
    }
    void viewFollowsKindAndType()
    {
        QFETCH(QByteArray, extra);
        QFETCH(QString, view);
        Rig rig;
        rig.answer({ { "items", { item("a", Json::parse(extra.toStdString())) } } });
        // The key is the item's id and the epoch joined by "#", so the first item shown is "a#1".
        QCOMPARE(rig.key(), QString("a#1"));
        auto *probe = qobject_cast<ProbeView *>(rig.content());
        QVERIFY(probe);
        QCOMPARE(probe->objectName(), view);
        QVERIFY(probe->started);
        QCOMPARE(probe->context().epoch, 1);
        QCOMPARE(probe->context().item->id(), QString("a"));
        QCOMPARE(probe->context().controller, rig.screen->controller());
        QCOMPARE(probe->size(), QSizeF(800, 600));
    }

    // Turns are quarter turns clockwise, from 0 to 3: -90 becomes 3, and 360 becomes 0. An angle
    // that is no multiple of 90, such as 45, turns nothing. The key has the "rot:" prefix only
    // when there is a turn.
    void rotation_data()
    {
        QTest::addColumn<int>("programRotate");
        QTest::addColumn<int>("itemRotate");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("turns");
        QTest::addRow("90") << 0 << 90 << "rot:a#1" << 1;
        QTest::addRow("-90") << 0 << -90 << "rot:a#1" << 3;
        QTest::addRow("180") << 0 << 180 << "rot:a#1" << 2;
        QTest::addRow("45") << 0 << 45 << "a#1" << 0;
        QTest::addRow("360") << 0 << 360 << "a#1" << 0;
        // The program's own "rotate" does not turn the item here; only the item's does.
        QTest::addRow("program only") << 90 << 0 << "a#1" << 0;
    }
    void rotation()
    {
        QFETCH(int, programRotate);
        QFETCH(int, itemRotate);
        QFETCH(QString, key);
        QFETCH(int, turns);
        Rig rig;
        rig.answer({ { "rotate", programRotate },
            { "items", { item("a", { { "rotate", itemRotate } }) } } });
        QCOMPARE(rig.key(), key);
        // Null when the view sits in the slot directly, which is what an item without a turn must
        // do: no rotation is put around it.
        auto *rotation = qobject_cast<QuarterTurnRotation *>(rig.content());
        QCOMPARE(rotation != nullptr, turns != 0);
        if (!rotation)
            return;
        QCOMPARE(rotation->turns(), turns);
        QCOMPARE(rotation->content()->rotation(), 90.0 * turns);
        // An odd number of quarter turns swaps the sides, so on the 800 by 600 screen the content
        // is laid out as 600 by 800 before it is turned.
        const QSizeF expected = turns % 2 ? QSizeF(600, 800) : QSizeF(800, 600);
        QCOMPARE(rotation->content()->size(), expected);
        // Turned about its centre, it covers the screen exactly.
        const QRectF covered
            = rotation->content()->mapRectToItem(rotation, QRectF(QPointF(), expected));
        // For one turn, 600 by 800 content centred on (400, 300) starts at (100, -100) and lands
        // on (0, 0) to (800, 600) once turned. toRect() rounds away the floating-point error of
        // the rotation.
        QCOMPARE(covered.toRect(), QRect(0, 0, 800, 600));
    }

    // A program of one item follows itself, so the id stays the same and only the epoch tells one
    // showing from the next.
    void everyEpochBringsANewViewThroughACrossFade()
    {
        Rig rig;
        rig.answer({ { "items", { item("only") } } });
        QPointer<QQuickItem> first = rig.content();
        QCOMPARE(rig.key(), QString("only#1"));
        QCOMPARE(rig.journal.size(), 1); // its play counts from its appearance
        // Without this wait standby could still be fading, and the count of one further down would
        // not be about the first view alone.
        QTRY_COMPARE_WITH_TIMEOUT(rig.slot()->fadingOut(), 0, 3000); // standby has faded out
        // The item's time is up after 10 s and it starts again under epoch 2.
        rig.clock.advance(10s);
        QCOMPARE(rig.key(), QString("only#2"));
        QCOMPARE(rig.journal.size(), 2);
        QVERIFY(rig.content() != first);
        QVERIFY(first); // fading out
        QCOMPARE(rig.slot()->fadingOut(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!first, 3000);
        QCOMPARE(rig.content()->opacity(), 1.0);

        // A poll that changes nothing keeps the view.
        QPointer<QQuickItem> second = rig.content();
        // The same program again: the epoch does not move, so the very same view object must stay.
        rig.poll({ { "items", { item("only") } } });
        QCOMPARE(rig.content(), second.data());
    }

    void itemBeforeStaysUntilTheNewOneIsReady_data()
    {
        QTest::addColumn<bool>("turned");
        QTest::addRow("plain") << false;
        QTest::addRow("turned a quarter") << true;
    }
    void itemBeforeStaysUntilTheNewOneIsReady()
    {
        QFETCH(bool, turned);
        SlotRig rig;
        QPointer<QQuickItem> first = rig.show<QQuickItem>("a");
        // The first item has to be fully shown before the second arrives; otherwise its opacity of
        // 1 below would prove nothing.
        QTRY_COMPARE_WITH_TIMEOUT(first->opacity(), 1.0, 3000);

        // Made after "a" has appeared, so it counts only what happens to "b".
        QSignalSpy appeared(rig.slot.get(), &CrossFadeSlot::appeared);
        QPointer<PendingItem> next = rig.show<PendingItem>("b", turned);
        QVERIFY(rig.slot->isWaiting());
        QCOMPARE(appeared.count(), 0);
        // Lets a whole fade's worth of real time pass. A fade started too early would have changed
        // the opacities checked next.
        QVERIFY(aFadeHasRun());
        QCOMPARE(first->opacity(), 1.0);
        QCOMPARE(SlotRig::shownOpacity(next), 0.0);
        QCOMPARE(rig.slot->fadingOut(), 0);

        // Nothing runs the event loop between this call and the checks after it, so the slot must
        // react within the signal itself.
        next->makeReady();
        QVERIFY(!rig.slot->isWaiting());
        QCOMPARE(appeared.count(), 1);
        QCOMPARE(appeared[0][0].toString(), rig.slot->key());
        QCOMPARE(rig.slot->fadingOut(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!first, 3000);
        QCOMPARE(SlotRig::shownOpacity(next), 1.0);
    }

    // The second item never reports that it is ready, so only the slot's own limit can bring it on
    // screen.
    void waitForReadinessIsBounded()
    {
        SlotRig rig;
        QPointer<QQuickItem> first = rig.show<QQuickItem>("a");
        QSignalSpy appeared(rig.slot.get(), &CrossFadeSlot::appeared);
        QPointer<PendingItem> next = rig.show<PendingItem>("b");
        // One millisecond before the limit the slot must still hold back; the next millisecond
        // releases it.
        rig.clock.advance(CrossFadeSlot::readyWait - 1ms);
        QVERIFY(rig.slot->isWaiting());
        QCOMPARE(appeared.count(), 0);
        rig.clock.advance(1ms);
        QVERIFY(!rig.slot->isWaiting());
        QCOMPARE(appeared.count(), 1); // shown as it is, and seen from now
        QTRY_VERIFY_WITH_TIMEOUT(!first, 3000);
        QCOMPARE(next->opacity(), 1.0);
    }

    void newerKeyReplacesAWaitingItemAtOnce()
    {
        SlotRig rig;
        QPointer<QQuickItem> first = rig.show<QQuickItem>("a");
        QSignalSpy appeared(rig.slot.get(), &CrossFadeSlot::appeared);
        QPointer<PendingItem> unseen = rig.show<PendingItem>("b");
        QPointer<PendingItem> third = rig.show<PendingItem>("c");
        // Destroyed within show(), with no fade, as it was never visible.
        QVERIFY(!unseen);
        // The item on screen is still "a", so "c" takes over the wait on it, not on "b".
        QCOMPARE(rig.slot->waitingOn(), first.data());
        QCOMPARE(rig.slot->content(), third.data());
        third->makeReady();
        QCOMPARE(appeared.count(), 1); // "b" was never seen
        QCOMPARE(appeared[0][0].toString(), rig.slot->key());
        QTRY_VERIFY_WITH_TIMEOUT(!first, 3000);
    }

    void changesFasterThanTheFadeKeepOneViewFadingOut()
    {
        SlotRig rig;
        QList<QPointer<QQuickItem>> made;
        // A plain item has no readiness to wait for, so each one starts its fade at once. The
        // calls follow each other without the event loop running, so no fade gets to its end in
        // between.
        for (const char *key : { "a", "b", "c", "d" })
            made << rig.show<QQuickItem>(key);
        // "b" sends "a" into its fade-out, "c" sends "b" and drops "a", "d" sends "c" and drops
        // "b". That leaves "c" fading out under "d".
        QVERIFY(!made[0] && !made[1]);
        QVERIFY(made[2]);
        QCOMPARE(rig.slot->fadingOut(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!made[2], 3000);
        QCOMPARE(made[3]->opacity(), 1.0);
    }

    void chipFollowsTheLink()
    {
        Rig rig;
        rig.answer({ { "items", { item("a") } } });
        QCOMPARE(rig.screen->statusText(), QString());
        // The first fetch is already answered, so a new one is needed for last() to return a fetch
        // that can fail.
        rig.screen->controller()->refreshNow();
        rig.api.fetches.last()->fail(NetworkError("down"));
        Rig::settle();
        // A network error changes the status text only; compare the rejected token, which ends the
        // pairing.
        QCOMPARE(rig.screen->statusText(), QString("reconnecting…"));
        rig.poll({ { "items", { item("a") } } });
        QCOMPARE(rig.screen->statusText(), QString());
    }

    void unpairKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("repeat");
        QTest::addColumn<bool>("opens");
        QTest::addRow("U") << int(Qt::Key_U) << false << true;
        QTest::addRow("context menu") << int(Qt::Key_Menu) << false << true;
        QTest::addRow("U repeated") << int(Qt::Key_U) << true << false;
        QTest::addRow("other key") << int(Qt::Key_A) << false << false;
    }
    void unpairKeys()
    {
        QFETCH(int, key);
        QFETCH(bool, repeat);
        QFETCH(bool, opens);
        Rig rig;
        // Sent straight to the screen, without the window, so the result does not depend on which
        // item has the focus.
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(), repeat);
        QCoreApplication::sendEvent(rig.screen.get(), &press);
        // A key event starts out accepted, so false here means that the screen ignored it on
        // purpose and left it to others.
        QCOMPARE(press.isAccepted(), opens);
        QCOMPARE(rig.screen->unpairDialogOpen(), opens);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
        QCoreApplication::sendEvent(rig.screen.get(), &release);
        QVERIFY(!release.isAccepted());
    }

    void longPressOpensTheDialogOnce()
    {
        Rig rig;
        // The button stays down while the event loop runs in the next line; the time of a long
        // press passes for real.
        QTest::mousePress(&rig.window, Qt::LeftButton, {}, QPoint(400, 300));
        QTRY_VERIFY_WITH_TIMEOUT(rig.screen->unpairDialogOpen(), 3000);
        QTest::mouseRelease(&rig.window, Qt::LeftButton, {}, QPoint(400, 300));
        // Made while the dialog is open, so one more request to open it must not send a single
        // change.
        QSignalSpy opened(rig.screen.get(), &PlayerScreen::unpairDialogOpenChanged);
        rig.screen->confirmUnpair();
        QCOMPARE(opened.count(), 0);
    }

    void dialogAnswers()
    {
        Rig rig;
        // Stored so that its removal along with the token can be seen at the end.
        rig.store.values.insert(KrovaApi::screenNameKey, QStringLiteral("Lobby"));
        rig.screen->confirmUnpair();
        rig.screen->answerUnpair(false);
        QVERIFY(!rig.screen->unpairDialogOpen());
        QCOMPARE(rig.unpairedCalls, 0);
        QVERIFY(rig.api.isPaired());

        rig.screen->confirmUnpair();
        rig.screen->answerUnpair(true);
        // No item has played in this rig, so there is no play to post and the unpairing is
        // complete when answerUnpair() returns.
        QCOMPARE(rig.unpairedCalls, 1);
        QVERIFY(!rig.store.values.contains(KrovaApi::deviceTokenKey));
        QVERIFY(!rig.store.values.contains(KrovaApi::screenNameKey));
    }

    // The plays recorded under the token go out before it is cleared, for a
    // bounded time; what did not go out is dropped with the token.
    void unpairingPostsThePlaysFirst_data()
    {
        QTest::addColumn<bool>("serviceAnswers");
        QTest::addRow("the service answers") << true;
        QTest::addRow("the service is silent") << false;
    }
    void unpairingPostsThePlaysFirst()
    {
        QFETCH(bool, serviceAnswers);
        Rig rig;
        // Keeps a post unanswered until the test answers it, which makes the state between the two
        // visible.
        rig.api.holdPosts = true;
        rig.answer({ { "items", { item("a") } } });
        QCOMPARE(rig.journal.size(), 1);
        rig.screen->confirmUnpair();
        rig.screen->answerUnpair(true);
        // The post is out, but the pairing must still stand: the token goes only after the answer
        // or the timeout.
        QCOMPARE(rig.api.posts.size(), 1);
        QCOMPARE(rig.unpairedCalls, 0);
        QVERIFY(rig.api.isPaired());

        if (serviceAnswers) {
            rig.api.posts.last()->answer();
        } else {
            // The silent service: nothing may happen until exactly postWait has passed.
            rig.clock.advance(PlayerScreen::postWait - 1ms);
            QCOMPARE(rig.unpairedCalls, 0);
            rig.clock.advance(1ms);
        }
        QTRY_COMPARE(rig.unpairedCalls, 1);
        QVERIFY(!rig.api.isPaired());
        // Holds for both rows: the play was either delivered or dropped, and none is left for a
        // later pairing.
        QVERIFY(rig.journal.isEmpty());
    }

    void failedClearTokenKeepsPlaying()
    {
        Rig rig;
        // Makes the store fail on this key. The token then cannot be cleared, and the screen must
        // not report itself unpaired.
        rig.store.failingKeys << KrovaApi::deviceTokenKey;
        rig.screen->confirmUnpair();
        rig.screen->answerUnpair(true);
        QCOMPARE(rig.unpairedCalls, 0);
    }

    void dialogButtonsInOrder()
    {
        Rig rig;
        rig.screen->confirmUnpair();
        Rig::settle();
        auto *cancel = rig.screen->findChild<QQuickItem *>("cancelButton");
        auto *unpair = rig.screen->findChild<QQuickItem *>("unpairButton");
        QVERIFY(cancel && unpair);
        QTRY_VERIFY(cancel->isVisible());
        const QPointF cancelAt = cancel->mapToScene(QPointF());
        const QPointF unpairAt = unpair->mapToScene(QPointF());
        // Both positions are in scene coordinates, so they compare whatever layout items lie
        // between.
        QVERIFY(cancelAt.x() < unpairAt.x());
        QCOMPARE(cancel->property("text").toString(), QString("Cancel"));
        QCOMPARE(unpair->property("text").toString(), QString("Unpair"));
    }

    void rejectedTokenLeavesWithoutDialog()
    {
        Rig rig;
        // Fails the very first fetch, before any program has arrived.
        rig.api.fetches.last()->fail(UnauthorizedException());
        QCOMPARE(rig.unpairedCalls, 1);
        QVERIFY(!rig.screen->unpairDialogOpen());
        QVERIFY(rig.api.isPaired()); // the stored token is not touched here
    }

    void rebootThatDoesNotHappenRestarts_data()
    {
        QTest::addColumn<bool>("rebooting");
        QTest::addRow("no reboot") << false;
        QTest::addRow("device going down") << true;
    }
    void rebootThatDoesNotHappenRestarts()
    {
        QFETCH(bool, rebooting);
        Rig rig;
        rig.power->rebooting = rebooting;
        // The token goes from 1 to 2, so that the second answer brings a changed value, which is
        // what asks for a reboot.
        rig.answer({ { "rebootToken", 1 } });
        rig.poll({ { "rebootToken", 2 } });
        QVERIFY(rig.power->calls.contains("reboot"));
        // The restart stands in for a reboot that did not come: one when the device stays up, none
        // when it is going down.
        QCOMPARE(rig.restartCalls, rebooting ? 0 : 1);
    }

    void resumeComesOnlyAfterLeavingTheForeground_data()
    {
        QTest::addColumn<QList<Qt::ApplicationState>>("states");
        QTest::addColumn<int>("resumes");
        using S = QList<Qt::ApplicationState>;
        QTest::addRow("first activation") << S {} << 0;
        QTest::addRow("active again") << S { Qt::ApplicationActive } << 0;
        QTest::addRow("after losing the focus")
            << S { Qt::ApplicationInactive, Qt::ApplicationActive } << 1;
        QTest::addRow("after being hidden")
            << S { Qt::ApplicationHidden, Qt::ApplicationActive } << 1;
        // Passing through inactive on the way back is still one return, not two.
        QTest::addRow("after being suspended")
            << S { Qt::ApplicationSuspended, Qt::ApplicationInactive, Qt::ApplicationActive } << 1;
        QTest::addRow("twice") << S { Qt::ApplicationInactive, Qt::ApplicationActive,
            Qt::ApplicationHidden, Qt::ApplicationActive }
                               << 2;
    }
    void resumeComesOnlyAfterLeavingTheForeground()
    {
        QFETCH(QList<Qt::ApplicationState>, states);
        QFETCH(int, resumes);
        Rig rig;
        QCOMPARE(rig.api.fetches.size(), 1);
        rig.answer({ { "items", { item("a") } } });
        // Empties the log, so the comparison at the end sees only the entries of the resumes.
        rig.power->take();
        // The window's first activation at start is not a return to the foreground.
        emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
        for (Qt::ApplicationState state : states)
            emit qGuiApp->applicationStateChanged(state);
        Rig::settle();
        // One fetch per return on top of the first: the "twice" row ends with 3.
        QCOMPARE(rig.api.fetches.size(), 1 + resumes);
        // A list of `resumes` copies of "awake", hence empty when nothing was resumed.
        QCOMPARE(rig.power->take(), QStringList(resumes, "awake"));
    }

    // Through the window, as an operator's keyboard reaches it, with the real
    // dialog answering.
    void unpairKeysOpenTheDialogAfterEveryDismissal()
    {
        Rig rig;
        rig.answer({ { "items", { item("a") } } });
        // Counts closings as well as openings, which is why the checks below expect odd numbers.
        QSignalSpy opened(rig.screen.get(), &PlayerScreen::unpairDialogOpenChanged);
        const auto press = [&](int key, bool repeat = false) {
            QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, QString(), repeat);
            QCoreApplication::sendEvent(&rig.window, &down);
            QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, QString(), repeat);
            QCoreApplication::sendEvent(&rig.window, &up);
        };
        const auto dialogShown = [&] {
            // Looked up again on each try and tested for null, since the button need not exist
            // before the dialog has opened.
            auto *cancel = rig.screen->findChild<QQuickItem *>("cancelButton");
            return rig.screen->unpairDialogOpen() && cancel && cancel->isVisible();
        };
        const auto cancel = [&] {
            auto *button = rig.screen->findChild<QQuickItem *>("cancelButton");
            const QPointF centre
                = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
            QTest::mouseClick(&rig.window, Qt::LeftButton, {}, centre.toPoint());
        };
        const auto dismiss = [&](const QString &how) {
            if (how == "cancel")
                cancel();
            else
                press(Qt::Key_Escape);
            QTRY_VERIFY(!rig.screen->unpairDialogOpen());
            auto *button = rig.screen->findChild<QQuickItem *>("cancelButton");
            // The open flag can drop before the dialog has left the screen; waiting for the button
            // too keeps the next key press from meeting a dialog that is still closing.
            QTRY_VERIFY(!button->isVisible());
        };

        const QList<std::pair<int, QString>> rounds
            = { { Qt::Key_U, "cancel" }, { Qt::Key_U, "escape" }, { Qt::Key_Menu, "cancel" } };
        int openings = 0;
        for (const auto &[key, how] : rounds) {
            press(key);
            QTRY_VERIFY(dialogShown());
            // Each finished round adds two changes and the present opening one: 1, 3, then 5.
            QCOMPARE(opened.count(), 2 * openings + 1);
            ++openings;
            // The item underneath changes while the dialog is open.
            rig.screen->controller()->next();
            Rig::settle();
            dismiss(how);
        }
        // A held key: one press, then repeats.
        press(Qt::Key_U);
        press(Qt::Key_U, true);
        press(Qt::Key_U, true);
        QTRY_VERIFY(dialogShown());
        // Three rounds are done, so 7: the repeats neither closed the dialog nor opened it again.
        QCOMPARE(opened.count(), 2 * openings + 1);
        QCOMPARE(rig.unpairedCalls, 0);
    }

    // An operator with a keyboard and no mouse: Cancel has the focus and a
    // label that can be read on the panel; Return answers, Tab moves on.
    void dialogAnswersTheKeyboard()
    {
        Rig rig;
        rig.answer({ { "items", { item("a") } } });
        const auto press = [&](int key) {
            QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
            QCoreApplication::sendEvent(&rig.window, &down);
            QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
            QCoreApplication::sendEvent(&rig.window, &up);
        };
        // True only with the dialog open and the named button visible and focused, so a key sent
        // afterwards reaches that button.
        const auto focused = [&](const char *name) {
            auto *button = rig.screen->findChild<QQuickItem *>(name);
            return rig.screen->unpairDialogOpen() && button && button->isVisible()
                && button->hasActiveFocus();
        };

        press(Qt::Key_U);
        QTRY_VERIFY(focused("cancelButton"));
        auto *cancel = rig.screen->findChild<QQuickItem *>("cancelButton");
        const QRectF label
            = cancel->mapRectToScene(QRectF(0, 0, cancel->width(), cancel->height()));
        // Reads the button's area from the rendered window, so the check covers the colours really
        // drawn and not just the properties.
        const QImage shown = rig.window.grabWindow().copy(label.toRect());
        int light = 0;
        for (int y = 0; y < shown.height(); ++y) {
            // qGray runs from 0 for black to 255 for white; pixels above 160 count as light.
            for (int x = 0; x < shown.width(); ++x)
                light += qGray(shown.pixel(x, y)) > 160 ? 1 : 0;
        }
        QVERIFY2(light > 20, "the Cancel label does not stand out from the dialog's panel");
        // With the focus on Cancel, Return must close the dialog and unpair nothing.
        press(Qt::Key_Return);
        QTRY_VERIFY(!rig.screen->unpairDialogOpen());
        QCOMPARE(rig.unpairedCalls, 0);

        press(Qt::Key_U);
        QTRY_VERIFY(focused("cancelButton"));
        press(Qt::Key_Tab);
        QTRY_VERIFY(focused("unpairButton"));
        press(Qt::Key_Return);
        // Tried repeatedly, because the play of "a" is queued in this rig and is posted before the
        // unpairing completes.
        QTRY_COMPARE(rig.unpairedCalls, 1);
    }

    // Items that end before their views are ready, fades cut short by the next
    // change, waiting views replaced: the views that go are destroyed, never
    // more than the three the slot holds (fading in, fading out, waiting) stay
    // alive, and none is left once standby has faded in.
    void changesFasterThanViewsAndFadesLeaveNoViewBehind_data()
    {
        QTest::addColumn<bool>("readyAtStart");
        QTest::addRow("views ready at once, fades cut short") << true;
        QTest::addRow("views never ready, shown after the wait") << false;
    }
    void changesFasterThanViewsAndFadesLeaveNoViewBehind()
    {
        QFETCH(bool, readyAtStart);
        // A static flag read by views made later, so it must be set before the rig creates any.
        ProbeView::readyAtStart = readyAtStart;
        // Runs on each way out, also when a failed check returns early, so later tests find views
        // ready at the start again.
        const auto restore = qScopeGuard([] { ProbeView::readyAtStart = true; });
        {
            Rig rig;
            Json items = Json::array();
            // Five items of 1 ms each, so that one step of the clock is enough to end the item on
            // screen.
            for (int i = 0; i < 5; ++i)
                items.push_back(
                    item(std::string("i").append(std::to_string(i)), { { "durationMs", 1 } }));
            rig.answer({ { "revision", 1 }, { "items", items } });
            const qint64 firstEpoch = rig.screen->controller()->epoch();
            for (int step = 0; step < 40; ++step) {
                // Either the item's 1 ms or the wait for an unready view.
                rig.clock.advance(readyAtStart ? 1ms : CrossFadeSlot::readyWait);
                rig.settle();
                QVERIFY2(ProbeView::alive <= 3, qPrintable(QString::number(ProbeView::alive)));
                // True for steps 3, 10, 17, 24, 31 and 38, so late readiness meets the slot at
                // different points of the program.
                if (step % 7 == 3) {
                    // A view that gets ready late, while the next one waits.
                    if (auto *view = qobject_cast<ProbeView *>(rig.slot()->content()))
                        view->makeReady();
                }
            }
            // Guards the loop itself: were the player stuck on one view, the limit of three alive
            // would hold without testing anything.
            QVERIFY(rig.screen->controller()->epoch() >= firstEpoch + 20);

            rig.poll({ { "revision", 2 }, { "items", Json::array() } });
            QCOMPARE(rig.key(), QString("standby"));
            // The last fades run in real time, so the views go only after a while.
            QTRY_COMPARE_WITH_TIMEOUT(ProbeView::alive, 0, 5000);
        }
        // Checked again once the rig is gone, so that a view kept by anything in it would be
        // noticed.
        QCOMPARE(ProbeView::alive, 0);
    }

    // What discarded views freed goes back to the system a little after the
    // change, once for a run of changes, and not for a poll that changes nothing.
    void discardedViewsAreTrimmedAfterTheChange()
    {
        Rig rig;
        // Lets the trim caused by start-up happen first, so that the baseline below is steady.
        rig.clock.advance(HeapTrim::delay); // the standby view's own
        const int atStart = rig.trims;
        Json items = Json::array();
        for (int i = 0; i < 4; ++i)
            items.push_back(
                item(std::string("t").append(std::to_string(i)), { { "durationMs", 100 } }));
        rig.answer({ { "revision", 1 }, { "items", items } });
        for (int i = 0; i < 10; ++i) {
            rig.clock.advance(100ms);
            rig.settle();
        }
        QCOMPARE(rig.trims, atStart); // the changes go on
        // With the ten steps of 100 ms before it this makes exactly HeapTrim::delay since the
        // answer. Items go on changing all the while, so the trim is timed from the first change
        // and is not put off by later ones.
        rig.clock.advance(HeapTrim::delay - 1s);
        rig.settle();
        QCOMPARE(rig.trims, atStart + 1);

        rig.poll({ { "revision", 2 }, { "items", Json::array() } });
        QCOMPARE(rig.key(), QString("standby"));
        rig.clock.advance(HeapTrim::delay);
        // The change back to standby is a run of its own and brings one more trim.
        QCOMPARE(rig.trims, atStart + 2);
        rig.poll({ { "revision", 2 }, { "items", Json::array() } }); // nothing changes
        rig.clock.advance(HeapTrim::delay);
        QCOMPARE(rig.trims, atStart + 2);
    }

    void disposalStopsTheController()
    {
        Rig rig;
        rig.answer({ { "items", { item("a") } } });
        // A guarded pointer, so it turns null if the controller is destroyed together with the
        // screen.
        QPointer<PlayerController> controller = rig.screen->controller();
        rig.screen.reset();
        QVERIFY(!controller);
        // The trim belongs to the root and may still wait, for what the views freed.
        QCOMPARE(rig.clock.activeTimers(), rig.heapTrim.isPending() ? 1 : 0);
        QCOMPARE(rig.api.batches.size(), 1); // the queued play went out
    }
};

// Creates the application object before any test runs; the windows and the use of qGuiApp above
// depend on it.
QTEST_MAIN(TestPlayerScreen)
#include "tst_player_screen.moc"
