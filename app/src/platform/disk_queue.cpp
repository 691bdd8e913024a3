/*
 * Passes closures from `post` to a single worker through a deque guarded by one mutex. `wake`
 * tells the worker that there is work or that it should stop, and `idle` tells `drain` that
 * nothing is queued or running. In manual mode no thread exists, and jobs run inside `runPending`,
 * `drain` or the destructor.
 */
#include "disk_queue.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace krova {

DiskQueue::DiskQueue(Mode mode)
    : mode(mode)
    , receiver(std::make_unique<QObject>())
{
    if (mode == Mode::Thread)
        worker = std::thread([this] { work(); });
}

DiskQueue::~DiskQueue()
{
    if (mode == Mode::Manual) {
        std::deque<std::function<void()>> left;
        {
            std::lock_guard lock(mutex);
            left.swap(jobs);
        }
        for (auto &job : left)
            job();
        return;
    }
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so the worker cannot miss it between testing its condition and
        // falling asleep.
        stopping = true;
    }
    wake.notify_one();
    worker.join();
}

void DiskQueue::post(std::function<void()> job)
{
    {
        std::lock_guard lock(mutex);
        jobs.push_back(std::move(job));
    }
    wake.notify_one();
}

void DiskQueue::drain()
{
    if (mode == Mode::Manual) {
        runPending();
        return;
    }
    std::unique_lock lock(mutex);
    idle.wait(lock, [this] { return jobs.empty() && !busy; });
}

int DiskQueue::runPending()
{
    int ran = 0;
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(mutex);
            if (jobs.empty())
                return ran;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        // Runs unlocked, so a job may itself call `post`; this loop then runs that job too.
        job();
        ++ran;
    }
}

int DiskQueue::pendingCount() const
{
    std::lock_guard lock(mutex);
    return int(jobs.size()) + (busy ? 1 : 0);
}

void DiskQueue::complete(std::function<void()> completion)
{
    if (mode == Mode::Manual) {
        completion();
        return;
    }
    QMetaObject::invokeMethod(receiver.get(), std::move(completion), Qt::QueuedConnection);
}

void DiskQueue::work()
{
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty()) {
            // Stopping and nothing left.
            return;
        }
        auto job = std::move(jobs.front());
        jobs.pop_front();
        // Set under the same lock that took the job; otherwise `drain` could see an empty queue
        // and return while the last job still runs.
        busy = true;
        lock.unlock();
        job();
        lock.lock();
        busy = false;
        if (jobs.empty())
            idle.notify_all();
    }
}

} // namespace krova
