/*
 * Drives a PlayerController through fetches, heartbeats, item changes and failures, and checks its
 * status, epoch, current item and the plays it records. Time moves when a test advances the manual
 * clock, and a service answer comes when a test gives one or sets a handler for it, so limits can
 * be checked to the millisecond. A test builds a Rig, starts the controller, answers the fetch
 * that start made, then reports on items as a screen would, naming the epoch it reports on. Plays
 * pass from the controller into the journal and from there through the uploader to the scripted
 * service, whose batches the tests read back.
 */
#include "disk_queue.h"
#include "player_controller.h"
#include "support/fake_api.h"
#include "support/fake_cache.h"
#include "support/fake_store.h"
#include "support/manual_scheduler.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace krova;
using namespace krova::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

ProgramPtr program(Json document)
{
    return Program::fromJson(document);
}

// An item "a" gets the mediaId "m-a" and the name "N a", which the play event checks rely on. With
// nullopt the durationMs key is left out altogether, which is a different case from a duration of
// 0.
Json item(const std::string &id, std::optional<qint64> durationMs = 10'000,
    const std::string &type = "IMAGE")
{
    Json json = { { "id", id }, { "mediaId", "m-" + id }, { "type", type }, { "name", "N " + id } };
    if (durationMs)
        json["durationMs"] = *durationMs;
    return json;
}

// Passing the list through a typed parameter makes a JSON array even of a single item, rather than
// leaving that to the brace rules of the JSON library.
Json items(std::initializer_list<Json> list)
{
    return Json(list);
}

// A controller on a manual clock, talking to a scripted service, with a
// screen that shows every item the moment it is asked to (unless told not to).
struct Rig
{
    // Declared first, so the directory is removed last, after the journal and the program store
    // that work in it are destroyed.
    QTemporaryDir data;
    FakeStore store;
    FakeService api;
    ManualScheduler clock;
    RecordingPruner cache;
    DiskQueue disk { DiskQueue::Mode::Manual };
    std::unique_ptr<PlayJournal> journal = std::make_unique<PlayJournal>(data.path(), clock, disk);
    // The program store's writes go through a queue of their own here, so
    // that holding the journal's back holds nothing else.
    DiskQueue programDisk;
    ProgramStore programs { data.path(), programDisk };
    // Bound to the journal object, not to the pointer in the Rig: a test that replaced the journal
    // would leave the uploader and the controller with a dead reference.
    PlayUploader uploader { &api, clock, *journal };
    // Initialised by a member function that reads the members above, so this line must stay below
    // them. It also makes the controller go first on destruction, while what it refers to still
    // exists.
    std::unique_ptr<PlayerController> controller = makeController();
    int reboots = 0;
    bool autoShow = true;

    // The token is set before any test can call start(), because plays are journaled under the tag
    // of the token the service holds at that moment.
    Rig()
    {
        api.token = "device-token";
        controller->onReboot = [this] { ++reboots; };
        // The lambda runs inside the emission of changed(), so the controller gets onItemShown()
        // before the call that emitted the signal has returned. The signal also comes when no new
        // item has appeared, such as after a failed fetch; the repeated report for the same epoch
        // must then not record a second play.
        QObject::connect(controller.get(), &PlayerController::changed, [this] {
            if (autoShow)
                controller->onItemShown(controller->epoch());
        });
    }
    // Another controller on the same service, clock, cache, journal, uploader
    // and stores, as a new screen would get them.
    [[nodiscard]] std::unique_ptr<PlayerController> makeController()
    {
        // The new controller has neither the onReboot callback nor the automatic onItemShown()
        // report, since the Rig constructor attaches those to its first controller alone. A test
        // that wants them on another one has to attach them itself.
        return std::make_unique<PlayerController>(
            &api, clock, cache, *journal, uploader, RebootTokenStore(&store), &programs);
    }
    // The events the journal still holds, oldest first.
    [[nodiscard]] QList<PlayEvent> journaled() const
    {
        QList<PlayEvent> events;
        for (const JournalEntry &entry : journal->oldest(journal->size()))
            events.append(entry.event);
        return events;
    }

    // Starts and answers the first fetch with `document`.
    void startWith(Json document)
    {
        controller->start();
        api.fetches.last()->answer(program(std::move(document)));
    }
    // Forces a fetch instead of waiting for the periodic one, so a new program can arrive without
    // the clock moving and without an item or flush timer coming due.
    void answerNextFetch(Json document)
    {
        controller->refreshNow();
        api.fetches.last()->answer(program(std::move(document)));
    }
    // An empty string stands for "no item", so comparisons need no separate null check.
    [[nodiscard]] QString current() const
    {
        const auto item = controller->currentItem();
        return item ? item->id() : QString();
    }
    // Counts what was posted, whether or not the service took it: an event that is sent again
    // after a failed post counts twice.
    [[nodiscard]] qsizetype postedEvents() const
    {
        qsizetype count = 0;
        for (const auto &batch : api.batches)
            count += batch.size();
        return count;
    }
};

} // namespace

namespace QTest {
// Lets a failed QCOMPARE print a status as text. It has to come before the first comparison of two
// LinkStatus values, since a specialisation must be declared before its use. Qt Test frees the
// returned string with delete[], which is why it is made by qstrdup.
template <> char *toString(const LinkStatus &status)
{
    return qstrdup(qPrintable(textOf(status)));
}
} // namespace QTest

// Qt Test runs the private slots as tests, and a slot whose name ends in _data supplies the rows
// for the one named without it. Each test builds its own Rig, so no journal, clock or stored value
// carries over from one to the next.
class TestPlayerController : public QObject
{
    Q_OBJECT

private slots:
    void startIsConnectingAndFetchesAtOnce()
    {
        Rig rig;
        QSignalSpy changes(rig.controller.get(), &PlayerController::changed);
        rig.controller->start();
        QCOMPARE(changes.count(), 1);
        QCOMPARE(rig.controller->status(), LinkStatus::connecting);
        QCOMPARE(textOf(rig.controller->status()), QString("LinkStatus.connecting"));
        QCOMPARE(rig.api.fetches.size(), 1);
        QCOMPARE(rig.api.heartbeats.size(), 1);

        // The periodic ticks: program every 15 s, heartbeat every 30 s.
        rig.api.autoProgram = [](PendingCall &call) { call.answer(program(Json::object())); };
        // This fetch was made before the handler above was set, so it is answered by hand. Left
        // waiting, it would hold back the periodic polls that the next lines count.
        rig.api.fetches[0]->answer(program(Json::object()));
        rig.clock.advance(14'999ms);
        QCOMPARE(rig.api.fetches.size(), 1);
        rig.clock.advance(1ms);
        QCOMPARE(rig.api.fetches.size(), 2);
        rig.clock.advance(15s);
        QCOMPARE(rig.api.fetches.size(), 3);
        // 30 s have passed by now: polls went out at 0, 15 and 30 s, heartbeats at 0 and 30 s.
        QCOMPARE(rig.api.heartbeats.size(), 2);
    }

    // With nothing applied yet there is nothing to compare the fetched program with, so even one
    // without revision, playlist or items is applied and raises the epoch from 0 to 1. The result
    // is standby, not an error, and no play is recorded.
    void firstFetchIsAppliedEvenWhenEmpty()
    {
        Rig rig;
        rig.startWith(Json::object());
        QCOMPARE(rig.controller->status(), LinkStatus::online);
        QVERIFY(rig.controller->program());
        QVERIFY(rig.controller->isStandby());
        QCOMPARE(rig.controller->epoch(), 1);
        QVERIFY(rig.journal->isEmpty());
        // The three that remain are the periodic ones: program poll, heartbeat and journal flush.
        QCOMPARE(rig.clock.activeTimers(), 3); // no item timer
    }

    // A fetched program is applied when its revision or its playlist differs from the applied one.
    // Items are not compared, so a service that changes them has to change the revision too.
    void whenAFetchedProgramIsApplied_data()
    {
        QTest::addColumn<QByteArray>("applied");
        QTest::addColumn<QByteArray>("fetched");
        QTest::addColumn<bool>("apply");
        QTest::addRow("same revision and playlist, other items")
            << QByteArray("{\"revision\":3,\"playlistId\":\"p\",\"items\":[{\"id\":\"a\"}]}")
            << QByteArray("{\"revision\":3,\"playlistId\":\"p\",\"items\":[{\"id\":\"b\"}]}")
            << false;
        // Revisions compare as numbers, so an integer and a floating-point form of the same value
        // count as equal.
        QTest::addRow("3 then 3.0")
            << QByteArray("{\"revision\":3,\"playlistId\":\"p\"}")
            << QByteArray("{\"revision\":3.0,\"playlistId\":\"p\"}") << false;
        QTest::addRow("no playlist twice")
            << QByteArray("{\"revision\":1}") << QByteArray("{\"revision\":1}") << false;
        QTest::addRow("other playlist")
            << QByteArray("{\"revision\":3,\"playlistId\":\"p\"}")
            << QByteArray("{\"revision\":3,\"playlistId\":\"q\"}") << true;
        QTest::addRow("playlist gone") << QByteArray("{\"revision\":3,\"playlistId\":\"p\"}")
                                       << QByteArray("{\"revision\":3}") << true;
        // 2.5 is lower than 3 and is still applied: a revision has to differ, not to grow.
        QTest::addRow("other revision")
            << QByteArray("{\"revision\":3,\"playlistId\":\"p\"}")
            << QByteArray("{\"revision\":2.5,\"playlistId\":\"p\"}") << true;
    }
    void whenAFetchedProgramIsApplied()
    {
        QFETCH(QByteArray, applied);
        QFETCH(QByteArray, fetched);
        QFETCH(bool, apply);
        Rig rig;
        Json first = Json::parse(applied.toStdString());
        // Replaces any items of the row, so that in each case there is a second item to move to.
        first["items"] = items({ item("a"), item("b") });
        rig.startWith(first);
        // Moving to "b" makes a kept program tell apart from an applied one: the epoch is 1 after
        // the first application and 2 after this step. If the fetch is applied the epoch becomes 3
        // and the index returns to 0; if not, they stay at 2 and 1.
        rig.controller->next();
        QCOMPARE(rig.current(), QString("b"));
        const auto before = rig.controller->program();
        QSignalSpy changes(rig.controller.get(), &PlayerController::changed);

        rig.answerNextFetch(Json::parse(fetched.toStdString()));
        QCOMPARE(changes.count(), 1); // applied or not, the listeners hear of the tick
        QCOMPARE(rig.controller->program() != before, apply);
        QCOMPARE(rig.controller->epoch(), apply ? 3 : 2);
        QCOMPARE(rig.controller->index(), apply ? 0 : 1);
        // Each application keeps in the cache what its items need.
        QCOMPARE(rig.cache.prunes.size(), apply ? 2 : 1);
        QCOMPARE(rig.cache.prunes.first(), QStringList({ "a", "b" }));
    }

    // Losing the service affects the status and nothing that plays: "a" still ends after its 1000
    // ms and "b" follows. When the service is back with the same revision, the program is not
    // applied again, so "b" is not cut short.
    void failedFetchGoesOfflineAndPlaybackContinues()
    {
        Rig rig;
        rig.startWith(
            { { "revision", 1 }, { "items", items({ item("a", 1000), item("b", 1000) }) } });
        rig.controller->refreshNow();
        rig.api.fetches.last()->fail(KrovaException("program 500"));
        QCOMPARE(rig.controller->status(), LinkStatus::offline);
        QCOMPARE(rig.current(), QString("a"));
        QCOMPARE(rig.cache.prunes.size(), 1); // the cache keeps what the program needs
        rig.clock.advance(1s);
        QCOMPARE(rig.current(), QString("b"));

        rig.answerNextFetch(
            { { "revision", 1 }, { "items", items({ item("a", 1000), item("b", 1000) }) } });
        QCOMPARE(rig.controller->status(), LinkStatus::online);
        QCOMPARE(rig.current(), QString("b"));
    }

    void rejectedTokenStopsEverything_data()
    {
        QTest::addColumn<bool>("onHeartbeat");
        QTest::addRow("program") << false;
        QTest::addRow("heartbeat") << true;
    }
    // A rejected token ends the run the same way whichever request learns of it: the timers stop,
    // changed() comes once, and the one recorded play is still offered to the service. The status
    // stays as it was, so a listener has to look at unpaired() to notice.
    void rejectedTokenStopsEverything()
    {
        QFETCH(bool, onHeartbeat);
        Rig rig;
        // Without the automatic answer the heartbeat sent by start() stays open, so that the test
        // can fail it later.
        rig.api.autoHeartbeat = nullptr;
        rig.startWith({ { "items", items({ item("a") }) } });
        QCOMPARE(rig.journal->size(), 1);
        QSignalSpy changes(rig.controller.get(), &PlayerController::changed);
        if (onHeartbeat) {
            rig.api.heartbeats.last()->fail(UnauthorizedException());
        } else {
            rig.controller->refreshNow();
            rig.api.fetches.last()->fail(UnauthorizedException());
        }
        QVERIFY(rig.controller->unpaired());
        QCOMPARE(rig.controller->status(), LinkStatus::online); // unchanged
        QCOMPARE(changes.count(), 1);
        QCOMPARE(rig.clock.activeTimers(), 0);
        QCOMPARE(rig.postedEvents(), 1);
    }

    // A heartbeat tells about the token but not about the link: a network error in one neither
    // changes the status nor emits changed(). The single signal counted here comes from start().
    void otherHeartbeatFailuresAreIgnored()
    {
        Rig rig;
        rig.api.autoHeartbeat = [](PendingCall &call) { call.fail(NetworkError("down")); };
        QSignalSpy changes(rig.controller.get(), &PlayerController::changed);
        rig.controller->start();
        QCOMPARE(changes.count(), 1);
        QCOMPARE(rig.controller->status(), LinkStatus::connecting);
        QVERIFY(!rig.controller->unpaired());
    }

    void rebootTokenSequence()
    {
        Rig rig;
        rig.startWith(
            { { "revision", 1 }, { "rebootToken", 5 }, { "items", items({ item("a") }) } });
        // With no token stored yet, the first one is kept as the starting point and causes no
        // reboot; otherwise a newly set up player would reboot on its first fetch.
        QCOMPARE(rig.store.values.value(RebootTokenStore::key), QVariant(5.0));
        QCOMPARE(rig.reboots, 0);
        QCOMPARE(rig.journal->size(), 1);

        // Each fetch brings a new revision: applied unless a reboot is due.
        struct Step
        {
            double token;
            bool reboot;
            double stored;
        };
        // A reboot is due when the token is greater than the stored one. After 6 is stored, 2 and
        // 4 neither reboot nor lower the stored value, so 7 is the next that counts.
        const Step steps[]
            = { { 5, false, 5 }, { 6, true, 6 }, { 2, false, 6 }, { 4, false, 6 }, { 7, true, 7 } };
        int revision = 1;
        int reboots = 0;
        for (const Step &step : steps) {
            const qint64 epoch = rig.controller->epoch();
            rig.answerNextFetch({ { "revision", ++revision }, { "rebootToken", step.token } });
            reboots += step.reboot ? 1 : 0;
            QCOMPARE(rig.reboots, reboots);
            QCOMPARE(rig.store.values.value(RebootTokenStore::key), QVariant(step.stored));
            // A fetch that leads to a reboot is not applied, so the epoch stands still for 6 and 7
            // and goes up by one for 5, 2 and 4.
            QCOMPARE(rig.controller->epoch(), step.reboot ? epoch : epoch + 1);
            if (step.token == 6) {
                QCOMPARE(rig.postedEvents(), 1); // the queue goes out before the reboot
                QVERIFY(rig.journal->isEmpty());
            }
        }
    }

    // The reboot check comes before the program is applied. If the store cannot be read, the fetch
    // counts as failed although the service answered, and its items are not played.
    void storeFailureInRebootCheckIsOffline()
    {
        Rig rig;
        rig.store.failOpen = true;
        rig.startWith({ { "items", items({ item("a") }) } });
        QCOMPARE(rig.controller->status(), LinkStatus::offline);
        QVERIFY(!rig.controller->program());
    }

    // Reports carry the epoch of the item they are about, and one with any other epoch is dropped,
    // be it lower or higher. This keeps a late report about the previous item from ending the
    // present one.
    void staleReportsChangeNothing()
    {
        Rig rig;
        rig.startWith({ { "items", items({ item("a", std::nullopt, "VIDEO"), item("b") }) } });
        const qint64 epoch = rig.controller->epoch();
        rig.controller->onItemError(epoch - 1);
        rig.controller->onVideoEnded(epoch + 1);
        // Long enough for the 2 s of an accepted error to run out, and short of the 15 s poll. The
        // video has no duration, so it stays until its end is reported.
        rig.clock.advance(10s);
        QCOMPARE(rig.controller->epoch(), epoch);
        QCOMPARE(rig.current(), QString("a"));
        rig.controller->onVideoEnded(epoch);
        QCOMPARE(rig.current(), QString("b"));
        QCOMPARE(rig.controller->epoch(), epoch + 1);
    }

    void failedItemMovesOnTwoSecondsAfterTheLastReport()
    {
        Rig rig;
        // The 60 s duration keeps the item's own end out of the way, so that the move seen below
        // can come from the error alone. With reports at 0 and 1500 ms it is due at 3500 ms, not
        // at 2000 ms.
        rig.startWith({ { "items", items({ item("a", 60'000), item("b") }) } });
        const qint64 epoch = rig.controller->epoch();
        rig.controller->onItemError(epoch);
        rig.clock.advance(1500ms);
        rig.controller->onItemError(epoch); // the 2 s count again from here
        rig.clock.advance(1999ms);
        QCOMPARE(rig.current(), QString("a"));
        rig.clock.advance(1ms);
        QCOMPARE(rig.current(), QString("b"));
        QCOMPARE(rig.controller->epoch(), epoch + 1);
    }

    // A loop of one item still counts as moving on: the epoch goes from 1 to 3 over two rounds and
    // each round records a play. A view must therefore go by the epoch, not by the item's id, to
    // know that a new showing began. The whole test takes 12 s, which is less than the 30 s after
    // which a flush would empty the journal.
    void singleItemLoops()
    {
        Rig rig;
        rig.startWith({ { "items", items({ item("only", 5000) }) } });
        rig.clock.advance(5s);
        rig.clock.advance(5s);
        QCOMPARE(rig.current(), QString("only"));
        QCOMPARE(rig.controller->epoch(), 3);
        QCOMPARE(rig.journal->size(), 3);

        // A failing single item is retried every 2 s, each time with a play event.
        rig.controller->onItemError(rig.controller->epoch());
        rig.clock.advance(2s);
        QCOMPARE(rig.controller->epoch(), 4);
        QCOMPARE(rig.journal->size(), 4);
    }

    void zeroAndNegativeDurationsEndAtOnce()
    {
        Rig rig;
        rig.startWith({ { "items", items({ item("zero", 0), item("negative", -5), item("b") }) } });
        QCOMPARE(rig.current(), QString("zero"));
        // One advance by no time passes both items, because the timer of the second is already due
        // when the first ends. Both are recorded as plays, so with "b" there are three.
        rig.clock.advance(0ms);
        QCOMPARE(rig.current(), QString("b"));
        QCOMPARE(rig.journal->size(), 3);
    }

    void loopOfItemsThatEndAtOnceTakesASecondPerPass_data()
    {
        QTest::addColumn<int>("count");
        QTest::addRow("one item") << 1;
        QTest::addRow("three items") << 3;
    }
    // Items with no duration would make the loop spin and fill the journal, so a new pass starts
    // no sooner than a second after the last one began. One item gives 1 entry and then 2; three
    // items give 3 and then 6.
    void loopOfItemsThatEndAtOnceTakesASecondPerPass()
    {
        QFETCH(int, count);
        Rig rig;
        Json list = Json::array();
        for (int i = 0; i < count; ++i)
            list.push_back(item(std::string("z").append(std::to_string(i)), i % 2 ? -5 : 0));
        rig.startWith({ { "items", list } });
        // However often the event loop turns, one pass per second.
        for (int turn = 0; turn < 50; ++turn)
            rig.clock.advance(0ms);
        QCOMPARE(rig.journal->size(), count);
        rig.clock.advance(999ms);
        QCOMPARE(rig.journal->size(), count);
        rig.clock.advance(1ms);
        for (int turn = 0; turn < 50; ++turn)
            rig.clock.advance(0ms);
        QCOMPARE(rig.journal->size(), 2 * count);
    }

    void lateAnswerOfAnOlderPollIsNotApplied_data()
    {
        QTest::addColumn<bool>("olderFails");
        QTest::addRow("older answer") << false;
        QTest::addRow("older failure") << true;
    }
    // The answers arrive in the opposite order of the requests, and the last request decides. The
    // older one must neither put "b" in place of "c" when it succeeds nor turn the status to
    // offline when it fails.
    void lateAnswerOfAnOlderPollIsNotApplied()
    {
        QFETCH(bool, olderFails);
        Rig rig;
        rig.startWith({ { "revision", 1 }, { "items", items({ item("a") }) } });
        rig.controller->refreshNow();
        rig.controller->refreshNow();
        // The second refresh has already cancelled this call. The scripted service lets it end all
        // the same, as a real answer may when it crosses with the cancellation.
        const auto older = rig.api.fetches.at(rig.api.fetches.size() - 2);
        const auto newer = rig.api.fetches.last();
        newer->answer(program({ { "revision", 3 }, { "items", items({ item("c") }) } }));
        QCOMPARE(rig.current(), QString("c"));
        if (olderFails)
            older->fail(NetworkError("late"));
        else
            older->answer(program({ { "revision", 2 }, { "items", items({ item("b") }) } }));
        QCOMPARE(rig.current(), QString("c"));
        QCOMPARE(rig.controller->status(), LinkStatus::online);
    }

    // A service that accepts requests and never answers must not collect one
    // waiting request per period: the connections to a host are few, and once
    // they are all taken nothing reaches the service any more.
    void periodicRequestsWaitForTheOneRunning_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addRow("program poll") << "poll";
        QTest::addRow("heartbeat") << "heartbeat";
        QTest::addRow("play post") << "post";
    }
    void periodicRequestsWaitForTheOneRunning()
    {
        QFETCH(QString, kind);
        Rig rig;
        rig.api.autoHeartbeat = nullptr;
        rig.api.holdPosts = true;
        rig.startWith({ { "items", items({ item("a", 5'000), item("b", 5'000) }) } });
        // Returns the live list of the kind under test, so the counts taken before and after the
        // clock moves come from the same place.
        const auto calls = [&]() -> const QList<std::shared_ptr<PendingCall>> & {
            return kind == "poll"     ? rig.api.fetches
                : kind == "heartbeat" ? rig.api.heartbeats
                                      : rig.api.posts;
        };
        if (kind == "poll")
            rig.clock.advance(15s); // the first poll was answered; this one waits
        else if (kind == "post")
            rig.clock.advance(30s);
        // One request of the kind is now open. In the 120 s that follow, eight polls or four
        // heartbeats or flushes come due, and none of them may send another.
        const qsizetype started = calls().size();
        QVERIFY(!calls().last()->answered());

        rig.clock.advance(120s);
        QCOMPARE(calls().size(), started);
        QCOMPARE(rig.controller->status(), LinkStatus::online);

        // The end of the open request, even by failure, frees the way for the next period. It is
        // held open in turn, so exactly one more is counted after 30 s.
        calls().last()->fail(NetworkError("timed out"));
        rig.clock.advance(30s);
        QCOMPARE(calls().size(), started + 1);
        if (kind == "post") {
            // The failed batch goes again, followed by events recorded meanwhile.
            QCOMPARE(rig.api.batches[1].first().playedAt, rig.api.batches[0].first().playedAt);
            // An item plays for 5 s, so far more than one batch has gathered by now. The post is
            // cut at batchSize and the rest stays in the journal.
            QCOMPARE(rig.api.batches[1].size(), PlayUploader::batchSize);
        }
    }

    // A forced refresh (the operator's key, a resume) does not wait for a poll
    // that may hang on a dead connection: it cancels it, and the cancelled
    // poll's failure says nothing about the link.
    void refreshCancelsTheWaitingPoll()
    {
        Rig rig;
        rig.startWith({ { "revision", 1 }, { "items", items({ item("a") }) } });
        // The periodic poll goes out here and is left without an answer.
        rig.clock.advance(15s);
        QCOMPARE(rig.api.fetches.size(), 2);
        rig.controller->refreshNow();
        QCOMPARE(rig.api.fetches.size(), 3);
        QVERIFY(rig.api.fetches[1]->cancelled);
        QCOMPARE(rig.controller->status(), LinkStatus::online);
        rig.api.fetches[2]->answer(
            program({ { "revision", 2 }, { "items", items({ item("b") }) } }));
        QCOMPARE(rig.current(), QString("b"));

        // Stopping cancels what the run still waits for.
        rig.api.autoHeartbeat = nullptr;
        // Started again while running, the controller sends a fresh fetch and a fresh heartbeat.
        // These are the open calls that stop() has to cancel; the earlier ones were answered.
        rig.controller->start();
        rig.controller->stop();
        QVERIFY(rig.api.fetches.last()->cancelled);
        QVERIFY(rig.api.heartbeats.last()->cancelled);
    }

    // What played last is kept with the token it came with: a start plays it
    // at once while the first fetch is under way, and the fetch then follows
    // the usual rules.
    void startPlaysTheStoredProgramWhileItFetches()
    {
        Rig rig;
        rig.startWith({ { "revision", 4 }, { "items", items({ item("a"), item("b") }) } });
        rig.controller.reset();

        // This controller is built on the same program store and lacks the automatic onItemShown()
        // report, so the check below rests on the stored program and not on anything the first
        // controller still holds.
        rig.controller = rig.makeController();
        rig.controller->start();
        QCOMPARE(rig.controller->status(), LinkStatus::connecting);
        QCOMPARE(rig.current(), QString("a"));
        const qint64 epoch = rig.controller->epoch();
        rig.api.fetches.last()->answer(
            program({ { "revision", 4 }, { "items", items({ item("a"), item("b") }) } }));
        QCOMPARE(rig.controller->status(), LinkStatus::online);
        QCOMPARE(rig.controller->epoch(), epoch); // the same revision changes nothing

        rig.answerNextFetch({ { "revision", 5 }, { "items", items({ item("c") }) } });
        QCOMPARE(rig.current(), QString("c"));
        QCOMPARE(rig.programs.load(rig.api.tokenTag())->revision().toDouble(), 5.0);

        // Another token never plays it; a rejected token forgets it.
        rig.api.token = "another-token";
        const std::unique_ptr<PlayerController> other = rig.makeController();
        other->start();
        QVERIFY(!other->program());
        other->dispose();
        // The first token has to be back before the check at the end: under another one nothing
        // would be found anyway, and the check would prove nothing.
        rig.api.token = "device-token";
        rig.controller->refreshNow();
        rig.api.fetches.last()->fail(UnauthorizedException());
        QVERIFY(!rig.programs.load(rig.api.tokenTag()));
    }

    // The event takes the duration the program states, so an item without one is recorded with
    // none, although the controller may show it for a time of its own choosing.
    void playEventsCarryTheItemAndTheTime()
    {
        Rig rig;
        rig.startWith({ { "items", items({ item("a", std::nullopt), item("b", 1500) }) } });
        rig.controller->next();
        const QList<PlayEvent> plays = rig.journaled();
        QCOMPARE(plays.size(), 2);
        QCOMPARE(plays[0].mediaId, QString("m-a"));
        QCOMPARE(plays[0].name, QString("N a"));
        QCOMPARE(plays[0].kind, QString("file"));
        QCOMPARE(plays[0].durationMs, std::nullopt); // never the effective duration
        QCOMPARE(plays[1].durationMs, std::optional<qint64>(1500));
        QCOMPARE(plays[0].playedAt, rig.clock.now());
    }

    void flushEveryThirtySecondsAndOnStop()
    {
        Rig rig;
        rig.startWith({ { "items", items({ item("a", 60'000) }) } });
        rig.clock.advance(30s);
        QCOMPARE(rig.api.batches.size(), 1);
        // Records a second play. With the journal empty after the flush at 30 s, stop() would have
        // nothing to post.
        rig.controller->next();
        rig.controller->stop();
        QCOMPARE(rig.api.batches.size(), 2);
        QCOMPARE(rig.clock.activeTimers(), 0);
    }

    // stop() keeps the program and the epoch, so a restart goes on from what was applied while the
    // status returns to connecting until a fetch is answered.
    void restartAfterStop()
    {
        Rig rig;
        rig.startWith({ { "items", items({ item("a") }) } });
        rig.controller->stop();
        const qint64 epoch = rig.controller->epoch();
        rig.controller->start();
        QCOMPARE(rig.controller->status(), LinkStatus::connecting);
        QVERIFY(!rig.controller->unpaired());
        QCOMPARE(rig.api.fetches.size(), 2);
        QCOMPARE(rig.controller->epoch(), epoch); // the applied program stays
    }

    // Covers both ways of having no items: before any program (epoch 0) and with an empty one
    // applied (epoch 1). In neither may next() raise the epoch, as that would announce a showing
    // that does not exist.
    void nextWithoutItemsDoesNothing()
    {
        Rig rig;
        rig.controller->next();
        QCOMPARE(rig.controller->epoch(), 0);
        rig.startWith(Json::object());
        rig.controller->next();
        QCOMPARE(rig.controller->epoch(), 1);
    }

    void lateCompletionsChangeNothing_data()
    {
        QTest::addColumn<bool>("dispose");
        QTest::addRow("after stop") << false;
        QTest::addRow("after dispose") << true;
    }
    // Ending a run cancels its requests, but their results can still arrive. These must change
    // neither program, status nor pairing, and must emit no signal, or a stopped player would
    // start to play or forget its token.
    void lateCompletionsChangeNothing()
    {
        QFETCH(bool, dispose);
        Rig rig;
        rig.api.autoHeartbeat = nullptr;
        rig.controller->start();
        // Attached after start(), so the signal of the start itself is not counted.
        QSignalSpy changes(rig.controller.get(), &PlayerController::changed);
        dispose ? rig.controller->dispose() : rig.controller->stop();
        rig.api.fetches[0]->answer(program({ { "items", items({ item("a") }) } }));
        rig.api.heartbeats[0]->fail(UnauthorizedException());
        QVERIFY(!rig.controller->program());
        QCOMPARE(rig.controller->status(), LinkStatus::connecting);
        QVERIFY(!rig.controller->unpaired());
        QCOMPARE(changes.count(), 0);
        QCOMPARE(rig.clock.activeTimers(), 0);

        // Nor does a completion that arrives after the controller is gone.
        rig.api.autoHeartbeat = nullptr;
        rig.controller->start();
        // No comparison follows: the two completions below have to find out by themselves that
        // their controller is gone, and touching it would be a use of freed memory.
        rig.controller.reset();
        rig.api.fetches.last()->answer(program({ { "items", items({ item("a") }) } }));
        rig.api.heartbeats.last()->fail(UnauthorizedException());
    }

    // What an earlier run left in the journal goes out as soon as the service
    // answers, before anything new.
    void journalOfAnEarlierRunGoesOutAfterTheFirstFetch()
    {
        Rig rig;
        rig.journal->append(
            PlayEvent { "m-old", "old", "file", PlayTime {}, std::nullopt }, rig.api.tokenTag());
        rig.api.deliver = false; // the service is not there yet
        rig.controller->start();
        rig.api.deliver = true;
        // Drops whatever start() may have tried while nothing was delivered, so that the checks
        // see the posts made after the fetch was answered.
        rig.api.batches.clear();
        rig.api.fetches.last()->answer(program({ { "items", items({ item("a") }) } }));
        QCOMPARE(rig.api.batches.size(), 1);
        // A batch of one shows the order: the journal is flushed before the new program is
        // applied. The other way round "a" would be recorded first and travel in the same batch.
        QCOMPARE(rig.api.batches[0].size(), 1);
        QCOMPARE(rig.api.batches[0][0].mediaId, QString("m-old"));
        QCOMPARE(rig.journaled().size(), 1); // "a", recorded after it
    }

    // The play is recorded when the item appears, and its duration counts
    // from then; what never appeared is not recorded.
    void playCountsFromTheMomentTheItemAppears()
    {
        Rig rig;
        rig.autoShow = false;
        const Instant start = rig.clock.now();
        // The program is applied at 0 s but the item appears at 2 s, so its 5 s end at 7 s.
        // Counted from the application, "b" would already show at 5 s.
        rig.startWith({ { "revision", 1 }, { "items", items({ item("a", 5'000), item("b") }) } });
        rig.clock.advance(2s);
        QVERIFY(rig.journal->isEmpty());
        rig.controller->onItemShown(rig.controller->epoch());
        rig.controller->onItemShown(rig.controller->epoch()); // told twice, counted once
        QCOMPARE(rig.journaled().size(), 1);
        QCOMPARE(rig.journaled()[0].playedAt, start + 2s);
        rig.clock.advance(4999ms);
        QCOMPARE(rig.current(), QString("a"));
        rig.clock.advance(1ms);
        QCOMPARE(rig.current(), QString("b"));

        // Failed before it appeared: shown anyway afterwards, it is not a play.
        rig.controller->onItemError(rig.controller->epoch());
        rig.controller->onItemShown(rig.controller->epoch());
        rig.clock.advance(2s);
        QCOMPARE(rig.current(), QString("a"));
        // Replaced by a new program while loading: never seen, never recorded.
        rig.answerNextFetch({ { "revision", 2 }, { "items", items({ item("c") }) } });
        QCOMPARE(rig.current(), QString("c"));
        QCOMPARE(rig.journaled().size(), 1);

        // A view that never appears does not hold the loop.
        rig.answerNextFetch({ { "revision", 3 }, { "items", items({ item("d"), item("e") }) } });
        rig.clock.advance(PlayerController::showWait - 1ms);
        QCOMPARE(rig.current(), QString("d"));
        rig.clock.advance(1ms);
        QCOMPARE(rig.current(), QString("e"));
        QCOMPARE(rig.journaled().size(), 1);
    }

    void loopOfItemsThatEndAtOnceIgnoresAWallClockStep_data()
    {
        QTest::addColumn<int>("stepMinutes");
        QTest::addRow("an hour forward") << 60;
        QTest::addRow("an hour back") << -60;
    }
    // The wall clock steps in the middle of a pass (NTP on a board without a
    // clock of its own): the pass still takes its second, no more, no less.
    void loopOfItemsThatEndAtOnceIgnoresAWallClockStep()
    {
        // Both directions matter if the pass were timed by the wall clock: an hour forward would
        // make its second look long over and let the loop spin, an hour back would hold the next
        // pass for an hour more. The journal must therefore go from 3 to 6 entries exactly when
        // 1000 ms have passed on the scheduler.
        QFETCH(int, stepMinutes);
        Rig rig;
        rig.startWith({ { "items", items({ item("z0", 0), item("z1", -5), item("z2", 0) }) } });
        QCOMPARE(rig.current(), QString("z0"));
        rig.clock.stepWallClock(std::chrono::minutes(stepMinutes));
        for (int turn = 0; turn < 50; ++turn)
            rig.clock.advance(0ms);
        QCOMPARE(rig.journal->size(), 3);
        rig.clock.advance(999ms);
        QCOMPARE(rig.journal->size(), 3);
        rig.clock.advance(1ms);
        for (int turn = 0; turn < 50; ++turn)
            rig.clock.advance(0ms);
        QCOMPARE(rig.journal->size(), 6);
    }
};

// Runs the tests with a QCoreApplication and no display. The class is defined in a source file, so
// the output of moc has to be included below it for its signals and slots to link.
QTEST_GUILESS_MAIN(TestPlayerController)
#include "tst_player_controller.moc"
