#include "disk_queue.h"
#include "play_uploader.h"
#include "support/fake_api.h"
#include "support/manual_scheduler.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace krova;
using namespace krova::test;
using namespace std::chrono_literals;

namespace {

// An uploader on a manual clock, started, posting to a scripted service that
// holds "device-token", from a journal the test records into as a player would.
struct Rig
{
    QTemporaryDir data;
    FakeService api;
    ManualScheduler clock;
    DiskQueue disk { DiskQueue::Mode::Manual };
    PlayJournal journal { data.path(), clock, disk };
    std::unique_ptr<PlayUploader> uploader = std::make_unique<PlayUploader>(&api, clock, journal);

    Rig()
    {
        api.token = "device-token";
        uploader->start();
    }
    // Records the showing of item `id` under the token the service holds now.
    void record(const QString &id, PlayTime playedAt = {})
    {
        journal.append(
            PlayEvent { "m-" + id, "N " + id, "file", playedAt, 10'000 }, api.tokenTag());
        uploader->eventRecorded();
    }
    [[nodiscard]] QStringList journaledIds() const
    {
        QStringList ids;
        for (const JournalEntry &entry : journal.oldest(journal.size()))
            ids << entry.event.mediaId;
        return ids;
    }
};

// Runs `task` and tells whether it has completed.
std::shared_ptr<bool> watch(QCoro::Task<> task)
{
    auto done = std::make_shared<bool>(false);
    [](QCoro::Task<> inner, std::shared_ptr<bool> finished) -> QCoro::Task<> {
        co_await std::move(inner);
        *finished = true;
    }(std::move(task), done);
    return done;
}

} // namespace

class TestPlayUploader : public QObject
{
    Q_OBJECT

private slots:
    void twentyFifthEventPostsTheBatch()
    {
        Rig rig;
        for (int i = 0; i < 24; ++i)
            rig.record(i % 2 ? "b" : "a");
        QCOMPARE(rig.journal.size(), 24);
        QVERIFY(rig.api.batches.isEmpty());
        rig.record("b");
        QCOMPARE(rig.api.batches.size(), 1);
        QCOMPARE(rig.api.batches[0].size(), 25);
        QCOMPARE(rig.api.batches[0][0].mediaId, QString("m-a"));
        QVERIFY(rig.journal.isEmpty());
    }

    void undeliveredPlaysAreOfferedAgain()
    {
        Rig rig;
        rig.api.deliver = false;
        rig.record("a");
        rig.clock.advance(30s); // flush of "a" gets no answer
        QCOMPARE(rig.api.batches.size(), 1);
        QCOMPARE(rig.journal.size(), 1);

        rig.api.deliver = true;
        rig.record("b");
        rig.clock.advance(30s);
        QCOMPARE(rig.api.batches.size(), 2);
        const QList<PlayEvent> resent = rig.api.batches[1];
        QCOMPARE(resent.size(), 2);
        QCOMPARE(resent[0].mediaId, QString("m-a")); // the older events first
        QCOMPARE(resent[1].mediaId, QString("m-b"));
        QVERIFY(rig.journal.isEmpty());
    }

    // A backlog goes out a batch at a time, oldest first, one POST after
    // another; a POST that gets no answer stops it until the next flush.
    void backlogGoesOutInBatchesOldestFirst()
    {
        Rig rig;
        rig.api.deliver = false;
        const PlayTime start = rig.clock.now();
        for (int i = 0; i < 60; ++i)
            rig.record(i % 2 ? "b" : "a", start + std::chrono::seconds(i));
        QCOMPARE(rig.journal.size(), 60);
        const qsizetype failed = rig.api.batches.size(); // the 25th and 50th records tried
        QCOMPARE(failed, 2);

        rig.api.deliver = true;
        rig.clock.advance(30s);
        QList<qsizetype> sizes;
        PlayTime previous {};
        for (qsizetype i = failed; i < rig.api.batches.size(); ++i) {
            sizes.append(rig.api.batches[i].size());
            for (const PlayEvent &event : rig.api.batches[i]) {
                QVERIFY(event.playedAt > previous);
                previous = event.playedAt;
            }
        }
        QCOMPARE(sizes, QList<qsizetype>({ 25, 25, 10 }));
        QVERIFY(rig.journal.isEmpty());
    }

    // Events belong to the token they were recorded under: after a new
    // pairing they are not sent with the new token.
    void eventsGoOnlyWithTheirToken()
    {
        Rig rig;
        rig.api.deliver = false;
        rig.record("a");
        rig.record("b");
        rig.uploader->stop();
        QCOMPARE(rig.journal.size(), 2);

        rig.api.deliver = true;
        rig.api.token = "another-token";
        rig.api.batches.clear();
        rig.uploader->start();
        rig.record("c");
        rig.clock.advance(30s);
        QCOMPARE(rig.api.batches.size(), 1);
        QCOMPARE(rig.api.batches[0].size(), 1);
        QCOMPARE(rig.api.batches[0][0].mediaId, QString("m-c"));
        QVERIFY(rig.journal.isEmpty());
    }

    // Without a token nothing can go out: the events wait for theirs.
    void nothingGoesWithoutAToken()
    {
        Rig rig;
        rig.api.token.clear();
        for (int i = 0; i < PlayUploader::batchSize; ++i)
            rig.record("a");
        rig.clock.advance(30s);
        QVERIFY(rig.api.batches.isEmpty());
        QCOMPARE(rig.journal.size(), PlayUploader::batchSize);
    }

    // A flush sends what the journal held when it was asked; what is recorded
    // while its posts run waits for the next one.
    void flushSendsWhatTheJournalHeldThen()
    {
        Rig rig;
        rig.api.holdPosts = true;
        rig.record("a");
        rig.uploader->flush();
        QVERIFY(rig.uploader->isPosting());
        rig.record("b");
        rig.uploader->flush(); // a post is on its way: it goes on to "b" itself
        QCOMPARE(rig.api.posts.size(), 1);
        rig.record("c");
        rig.api.posts.last()->answer();
        QCOMPARE(rig.api.posts.size(), 2);
        QCOMPARE(rig.api.batches[1].size(), 1);
        QCOMPARE(rig.api.batches[1][0].mediaId, QString("m-b"));

        QSignalSpy done(rig.uploader.get(), &PlayUploader::postingDone);
        rig.api.posts.last()->answer();
        QCOMPARE(done.count(), 1);
        QVERIFY(!rig.uploader->isPosting());
        QCOMPARE(rig.journaledIds(), QStringList({ "m-c" }));
        rig.uploader->flush();
        QCOMPARE(rig.api.batches.size(), 3);
        QCOMPARE(rig.api.batches[2][0].mediaId, QString("m-c"));
    }

    void stopEndsThePeriodicFlushAndFlushes()
    {
        Rig rig;
        rig.record("a");
        rig.uploader->stop();
        QCOMPARE(rig.api.batches.size(), 1);
        QCOMPARE(rig.clock.activePeriodicTimers(), 0);
        rig.record("b");
        rig.clock.advance(60s);
        QCOMPARE(rig.api.batches.size(), 1);
        QCOMPARE(rig.journal.size(), 1);
    }

    // What unpairing and an orderly stop wait for: the posts under way, but
    // never longer than they allow.
    void settledEndsWhenPostingStopsOrAtTheLimit_data()
    {
        QTest::addColumn<int>("events");
        QTest::addColumn<QString>("service"); // "answers", "fails", "silent"
        QTest::addColumn<bool>("atOnce");
        QTest::addColumn<int>("postsSeen");
        QTest::addColumn<qsizetype>("left");
        QTest::addRow("nothing on its way") << 0 << "answers" << true << 0 << qsizetype(0);
        QTest::addRow("one batch taken") << 3 << "answers" << false << 1 << qsizetype(0);
        QTest::addRow("two batches taken") << 30 << "answers" << false << 2 << qsizetype(0);
        QTest::addRow("batch not taken") << 30 << "fails" << false << 1 << qsizetype(30);
        QTest::addRow("no answer") << 3 << "silent" << false << 1 << qsizetype(3);
    }
    void settledEndsWhenPostingStopsOrAtTheLimit()
    {
        QFETCH(int, events);
        QFETCH(QString, service);
        QFETCH(bool, atOnce);
        QFETCH(int, postsSeen);
        QFETCH(qsizetype, left);
        Rig rig;
        rig.api.holdPosts = true;
        for (int i = 0; i < events; ++i)
            rig.journal.append(
                PlayEvent { "m", "n", "file", PlayTime {}, std::nullopt }, rig.api.tokenTag());
        rig.uploader->flush();
        const auto settled = watch(rig.uploader->settled(2s));
        QCOMPARE(*settled, atOnce);
        if (atOnce)
            return;

        if (service == "silent") {
            rig.clock.advance(1999ms);
            QVERIFY(!*settled);
            rig.clock.advance(1ms);
            QVERIFY(*settled);
            QVERIFY(rig.uploader->isPosting());
        } else {
            for (int turn = 0; turn < 10 && !*settled; ++turn) {
                if (service == "fails")
                    rig.api.posts.last()->fail(NetworkError("down"));
                else
                    rig.api.posts.last()->answer();
                // The wait resumes from the event loop.
                QCoreApplication::processEvents();
            }
            QVERIFY(*settled);
            QVERIFY(!rig.uploader->isPosting());
        }
        QCOMPARE(rig.api.posts.size(), postsSeen);
        QCOMPARE(rig.journal.size(), left);
    }

    // A post that ends after its uploader is gone changes nothing: the events
    // stay for the next run.
    void postEndingAfterTheUploaderIsGoneChangesNothing()
    {
        Rig rig;
        rig.api.holdPosts = true;
        rig.record("a");
        rig.uploader->flush();
        QCOMPARE(rig.api.posts.size(), 1);
        rig.uploader.reset();
        rig.api.posts.last()->answer();
        QCOMPARE(rig.journal.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestPlayUploader)
#include "tst_play_uploader.moc"
