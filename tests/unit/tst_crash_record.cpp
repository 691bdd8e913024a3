#include "crash_record.h"
#include "player_controller.h"
#include "private_storage.h"
#include "support/fake_api.h"
#include "support/fake_cache.h"
#include "support/fake_store.h"
#include "support/manual_scheduler.h"

#include <QTemporaryDir>
#include <QTest>

using namespace krova;
using namespace krova::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// One run of the player as far as the record sees it: a record read from the
// data folder at start, and the disk queue in manual mode, so that a test
// decides what reached the disk before the run ends.
struct Run
{
    explicit Run(const QString &folder, ManualScheduler &clock)
        : record(folder, disk, clock)
    { }
    DiskQueue disk { DiskQueue::Mode::Manual };
    CrashRecord record;

    // Dies with what it wrote on file: a crash keeps the page cache.
    void crash() { disk.runPending(); }
    void stopInOrder()
    {
        record.clear();
        disk.runPending();
    }
};

Json item(const std::string &id)
{
    return { { "id", id }, { "mediaId", "m-" + id }, { "type", "IMAGE" }, { "name", id },
        { "durationMs", 10'000 } };
}

} // namespace

class TestCrashRecord : public QObject
{
    Q_OBJECT

private slots:
    void recordsTheItemOnShowOffTheUiThreadAndOnlyWhenItChanges()
    {
        QTemporaryDir data;
        ManualScheduler clock;
        Run run(data.path(), clock);
        QVERIFY(!run.record.diedWith());
        run.record.showing("a");
        // Nothing waits for the disk.
        QVERIFY(!isPresent(run.record.filePath()));
        QCOMPARE(run.disk.runPending(), 1);
        QVERIFY(readPrivateFile(run.record.filePath())->contains("\"a\""));
        run.record.showing("a");
        QCOMPARE(run.disk.pendingCount(), 0);
        run.record.showing("b");
        QCOMPARE(run.disk.runPending(), 1);
        run.stopInOrder();
        QVERIFY(!isPresent(run.record.filePath()));
        QVERIFY(!Run(data.path(), clock).record.diedWith());
    }

    // Each run shows the items of its word in order and then crashes ("!")
    // or stops in order ("."); the last run is asked about `asked`.
    void deathsInARow_data()
    {
        QTest::addColumn<QStringList>("runs");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<int>("deaths");
        QTest::addColumn<bool>("skipped");
        QTest::addRow("no death") << QStringList {} << "a" << 0 << false;
        QTest::addRow("one death") << QStringList { "a!" } << "a" << 1 << false;
        QTest::addRow("two deaths") << QStringList { "a!", "a!" } << "a" << 2 << true;
        QTest::addRow("two deaths, another item asked")
            << QStringList { "a!", "a!" } << "b" << 2 << false;
        QTest::addRow("two deaths, others shown before the second")
            << QStringList { "a!", "bca!" } << "a" << 2 << true;
        QTest::addRow("deaths on two items") << QStringList { "a!", "b!" } << "b" << 1 << false;
        QTest::addRow("another item after the first death")
            << QStringList { "a!", "ab!" } << "a" << 1 << false;
        QTest::addRow("an orderly stop between")
            << QStringList { "a!", "a.", "a!" } << "a" << 1 << false;
        QTest::addRow("a record cut short names nobody")
            << QStringList { "a!", "a!", "cut" } << "a" << 0 << false;
    }
    void deathsInARow()
    {
        QFETCH(QStringList, runs);
        QFETCH(QString, asked);
        QFETCH(int, deaths);
        QFETCH(bool, skipped);
        QTemporaryDir data;
        ManualScheduler clock;
        for (const QString &word : runs) {
            Run run(data.path(), clock);
            if (word == "cut") {
                QVERIFY(replacePrivateFile(run.record.filePath(), "{\"item\":\"a"));
                continue;
            }
            for (const QChar shown : word.chopped(1))
                run.record.showing(shown);
            if (word.endsWith('!'))
                run.crash();
            else
                run.stopInOrder();
        }
        Run last(data.path(), clock);
        QCOMPARE(last.record.deaths(), deaths);
        QCOMPARE(last.record.skips(asked, 1), skipped);
    }

    // Skipped until the program changes or some hours have passed; one more
    // death after that skips it again at once.
    void skippedItemIsTriedAgainLater_data()
    {
        QTest::addColumn<bool>("newRevision");
        QTest::addRow("a new revision") << true;
        QTest::addRow("hours later") << false;
    }
    void skippedItemIsTriedAgainLater()
    {
        QFETCH(bool, newRevision);
        QTemporaryDir data;
        ManualScheduler clock;
        for (int death = 0; death < CrashRecord::deathsToSkip; ++death) {
            Run run(data.path(), clock);
            run.record.showing("a");
            run.crash();
        }
        {
            Run run(data.path(), clock);
            QVERIFY(run.record.skips("a", 7));
            clock.advance(CrashRecord::skipFor - 1ms);
            QVERIFY(run.record.skips("a", 7));
            if (newRevision)
                QVERIFY(!run.record.skips("a", 8));
            else {
                clock.advance(1ms);
                QVERIFY(!run.record.skips("a", 7));
            }
            QVERIFY(!run.record.skips("a", 7));
            run.record.showing("a");
            run.crash();
        }
        QVERIFY(Run(data.path(), clock).record.skips("a", 8));
    }

    // The controller does not put a skipped item on show: no view, no play,
    // and the loop goes on after the error delay as for an item that failed.
    void controllerSkipsTheItemThatDiedTwice()
    {
        QTemporaryDir data;
        ManualScheduler clock;
        for (int death = 0; death < CrashRecord::deathsToSkip; ++death) {
            Run run(data.path(), clock);
            run.record.showing("b");
            run.crash();
        }
        Run run(data.path(), clock);
        FakeStore store;
        FakeService api;
        api.token = "device-token";
        RecordingPruner cache;
        PlayJournal journal(data.path(), clock, run.disk);
        PlayUploader uploader(&api, clock, journal);
        PlayerController controller(
            &api, clock, cache, journal, uploader, RebootTokenStore(&store), nullptr);
        controller.setCrashRecord(&run.record);
        QStringList built;
        connect(&controller, &PlayerController::changed, this, [&] {
            if (auto item = controller.currentItem()) {
                built << item->id();
                controller.onItemShown(controller.epoch());
            }
        });
        controller.start();
        QStringList failures;
        connect(&controller, &PlayerController::itemFailed, this,
            [&](const ProgramItemPtr &failed, const QString &kind) {
                failures << failed->id() + ' ' + kind;
            });
        api.fetches.last()->answer(Program::fromJson(
            { { "revision", 1 }, { "items", { item("a"), item("b"), item("c") } } }));
        QCOMPARE(built, QStringList { "a" });
        clock.advance(10s);
        QVERIFY(!controller.isStandby());
        QVERIFY(!controller.currentItem());
        clock.advance(1999ms);
        QCOMPARE(built, QStringList { "a" });
        clock.advance(1ms);
        QCOMPARE(built, (QStringList { "a", "c" }));
        QCOMPARE(journal.size(), 2);
        QCOMPARE(failures, QStringList { "b skipped_after_crash" });
        // The next pass skips it again, an item error each time.
        clock.advance(10s + 10s + 2s);
        QCOMPARE(built, (QStringList { "a", "c", "a", "c" }));
        QCOMPARE(failures.size(), 2);
        // What is on show is on file, for the next run to find.
        run.disk.runPending();
        QVERIFY(readPrivateFile(run.record.filePath())->contains("\"c\""));
    }
};

QTEST_GUILESS_MAIN(TestCrashRecord)
#include "tst_crash_record.moc"
