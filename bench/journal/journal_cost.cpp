// What the play journal costs the player: an hour of items of one second
// each, recorded, flushed to disk as the running player does (at most a
// second after each event) and delivered in batches of 25 every 25 events,
// replayed as fast as the machine goes. Prints the process's CPU time, the
// bytes it wrote and the number of flushes to disk.
#include "play_journal.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <sys/resource.h>

using namespace krova;

namespace {

// Time moves only when told to; timers fire as it passes them.
class SteppedClock final : public Scheduler
{
public:
    struct Pending final : Timer
    {
        SteppedClock *owner;
        Instant due;
        std::function<void()> callback;
        ~Pending() override { std::erase(owner->timers, this); }
    };

    std::unique_ptr<Timer> singleShot(
        std::chrono::milliseconds delay, std::function<void()> callback) override
    {
        auto timer = std::make_unique<Pending>();
        timer->owner = this;
        timer->due = clock + delay;
        timer->callback = std::move(callback);
        timers.push_back(timer.get());
        return timer;
    }
    std::unique_ptr<Timer> periodic(std::chrono::milliseconds, std::function<void()>) override
    {
        return nullptr;
    }
    Instant now() const override { return clock; }
    SteadyInstant steadyNow() const override { return SteadyInstant(clock.time_since_epoch()); }

    void advance(std::chrono::milliseconds step)
    {
        clock += step;
        for (bool fired = true; fired;) {
            fired = false;
            for (Pending *timer : timers) {
                if (timer->due <= clock) {
                    auto callback = timer->callback;
                    callback(); // may destroy the timer
                    fired = true;
                    break;
                }
            }
        }
    }

    std::vector<Pending *> timers;
    Instant clock { std::chrono::seconds(1'740'810'600) };
};

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Bytes this process handed to write(2) so far.
long long bytesWritten()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 3600;
    QTemporaryDir folder;
    SteppedClock clock;
    const double cpuBefore = cpuSeconds();
    const long long bytesBefore = bytesWritten();
    quint64 syncs = 0;
    {
        PlayJournal journal(folder.path(), clock);
        for (int second = 0; second < seconds; ++second) {
            journal.append(PlayEvent { QStringLiteral("img-%1").arg(second % 12),
                               QStringLiteral("Item %1").arg(second % 12), QStringLiteral("file"),
                               clock.now(), 1000 },
                QByteArray("0123456789abcdef0123456789abcdef"));
            if (journal.size() >= 25)
                journal.removeThrough(journal.oldest(25).last().seq);
            clock.advance(std::chrono::seconds(1));
        }
        journal.sync();
        syncs = journal.syncCount();
    }
    const double cpu = cpuSeconds() - cpuBefore;
    const long long bytes = bytesWritten() - bytesBefore;
    std::printf("items: %d (one a second: %.1f h)\n", seconds, seconds / 3600.0);
    std::printf("cpu: %.3f s (%.4f %% of the time played)\n", cpu, 100.0 * cpu / seconds);
    std::printf("bytes written: %lld (%.1f KiB per hour)\n", bytes,
        double(bytes) / 1024.0 * 3600.0 / seconds);
    std::printf("flushes to disk: %llu (%.2f per item)\n", static_cast<unsigned long long>(syncs),
        double(syncs) / seconds);
    return 0;
}
