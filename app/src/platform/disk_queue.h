#pragma once

#include <QObject>
#include <QPointer>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace krova {

// Runs file work that can block (writes, fsyncs, renames) on a thread of its
// own, one job at a time in the order posted, so that a slow or failing card
// stalls neither the UI thread nor the watchdog that watches it. Every user of
// the disk shares one queue, so a later write never overtakes an earlier one.
//
// `post` is called on the UI thread; jobs run on the queue's thread and must
// touch no player state; a completion runs on the UI thread, and only while
// its context object still exists. The destructor runs what was posted
// before it returns, completions excepted.
//
// Manual mode (tests) keeps every job until `runPending`, which runs them and
// their completions on the calling thread: a test can hold the disk back and
// show that nothing waits for it.
class DiskQueue
{
public:
    enum class Mode
    {
        Thread,
        Manual
    };

    explicit DiskQueue(Mode mode = Mode::Thread);
    ~DiskQueue();
    DiskQueue(const DiskQueue &) = delete;
    DiskQueue &operator=(const DiskQueue &) = delete;

    void post(std::function<void()> job);
    // Runs `job` on the queue, then `done` with its result on the UI thread
    // unless `context` has gone by then.
    template <typename Result>
    void post(QObject *context, std::function<Result()> job, std::function<void(Result)> done)
    {
        post([this, context = QPointer<QObject>(context), job = std::move(job),
                 done = std::move(done)]() mutable {
            auto result = std::make_shared<Result>(job());
            complete([context, result, done = std::move(done)] {
                if (context)
                    done(std::move(*result));
            });
        });
    }

    // Blocks until every job posted so far has run (an orderly stop; tests).
    // Completions posted by them run at the UI thread's next turn; in manual
    // mode they run here.
    void drain();
    // Manual mode: runs what is queued, and their completions; the number of
    // jobs it ran.
    int runPending();
    [[nodiscard]] int pendingCount() const;

private:
    void complete(std::function<void()> completion);
    void work();

    const Mode mode;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> jobs;
    bool busy = false;
    bool stopping = false;
    // Lives on the UI thread: completions are posted to it, so none outlives
    // the queue, and a completion for a context that went is dropped there.
    std::unique_ptr<QObject> receiver;
    std::thread worker;
};

} // namespace krova
