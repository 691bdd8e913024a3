/*
 * Checks that the disk queue runs jobs in the order posted, that posting does not wait for them,
 * and that a result comes back on the thread the test runs on. In the default mode a test calls
 * drain() to wait for the jobs and then lets the event loop deliver completions; in manual mode
 * runPending() does both.
 */
#include "disk_queue.h"

#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <future>

using namespace krova;

class TestDiskQueue : public QObject
{
    Q_OBJECT

private slots:
    void runsJobsInTheOrderPosted()
    {
        // No lock guards the vector: the jobs append one after another, and the test reads it
        // after drain() has returned.
        std::vector<int> order;
        {
            DiskQueue queue;
            for (int i = 0; i < 200; ++i)
                queue.post([&order, i] { order.push_back(i); });
            queue.drain();
            QCOMPARE(order.size(), size_t(200));
            QVERIFY(std::is_sorted(order.begin(), order.end()));
        }
    }

    // The UI thread goes on while a job is stuck on the disk, and what was
    // posted behind it still runs, in order, once the disk answers.
    void aStuckJobHoldsNobodyBack()
    {
        std::promise<void> release;
        auto released = release.get_future().share();
        std::atomic<int> done { 0 };
        DiskQueue queue;
        queue.post([released, &done] {
            released.wait();
            done = 1;
        });
        // Sets 2 only on finding 1, so a final 2 proves the order; run first, this job would leave
        // 1 behind.
        queue.post([&done] {
            if (done == 1)
                done = 2;
        });
        // The stuck job still counts as pending, so this is 2 whether or not it has started.
        QCOMPARE(queue.pendingCount(), 2);
        QCOMPARE(done.load(), 0);
        release.set_value();
        queue.drain();
        QCOMPARE(done.load(), 2);
        QCOMPARE(queue.pendingCount(), 0);
    }

    void completionRunsOnTheUiThreadOnlyWhileItsContextLives()
    {
        DiskQueue queue;
        auto kept = std::make_unique<QObject>();
        auto gone = std::make_unique<QObject>();
        QThread *completedOn = nullptr;
        int keptResult = 0;
        bool goneCalled = false;
        queue.post<int>(
            kept.get(), [] { return 42; },
            [&](int result) {
                keptResult = result;
                completedOn = QThread::currentThread();
            });
        queue.post<int>(
            gone.get(), [] { return 1; }, [&](int) { goneCalled = true; });
        queue.drain();
        // Must come before the event loop runs: the job itself is done, but its completion is
        // still waiting and goes with its context.
        gone.reset();
        QTRY_COMPARE(keptResult, 42);
        QCOMPARE(completedOn, QThread::currentThread());
        // Both completions were posted before `kept`'s ran; the other was dropped.
        QCoreApplication::processEvents();
        QVERIFY(!goneCalled);
    }

    void manualModeHoldsJobsUntilRun()
    {
        DiskQueue queue(DiskQueue::Mode::Manual);
        int result = 0;
        QObject context;
        queue.post<int>(
            &context, [] { return 7; }, [&](int value) { result = value; });
        QCOMPARE(queue.pendingCount(), 1);
        QCOMPARE(result, 0);
        QCOMPARE(queue.runPending(), 1);
        QCOMPARE(result, 7);
    }

    void destructionRunsWhatWasPosted()
    {
        int ran = 0;
        {
            DiskQueue queue;
            for (int i = 0; i < 10; ++i)
                queue.post([&ran] { ++ran; });
        }
        // Nothing drained the queue, so its destructor has to finish all ten jobs before the block
        // ends.
        QCOMPARE(ran, 10);
    }
};

QTEST_GUILESS_MAIN(TestDiskQueue)
#include "tst_disk_queue.moc"
