// What the play journal costs the player: an hour of items of one second
// each, recorded, flushed to disk as the running player does (at most a
// second after each event) and delivered in batches of 25 every 25 events,
// replayed as fast as the machine goes. Prints the process's CPU time, the
// bytes it wrote, the number of flushes to disk, the time the UI thread spent
// in the journal (the disk's own work runs on the disk queue's thread) and
// the file's size at the end. `offline` delivers nothing, as a screen
// without its service records.
#include "disk_queue.h"
#include "play_journal.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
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
    const bool offline = argc > 1 && std::strcmp(argv[1], "offline") == 0;
    const int seconds = argc > 1 + int(offline) ? std::atoi(argv[1 + int(offline)]) : 3600;
    QTemporaryDir folder;
    SteppedClock clock;
    const double cpuBefore = cpuSeconds();
    const long long bytesBefore = bytesWritten();
    quint64 syncs = 0;
    qint64 uiNanoseconds = 0;
    qint64 longestCallNs = 0;
    qint64 fileBytes = 0;
    {
        DiskQueue disk;
        PlayJournal journal(folder.path(), clock, disk);
        QElapsedTimer call;
        for (int second = 0; second < seconds; ++second) {
            call.start();
            journal.append(PlayEvent { QStringLiteral("img-%1").arg(second % 12),
                               QStringLiteral("Item %1").arg(second % 12), QStringLiteral("file"),
                               clock.now(), 1000 },
                QByteArray("0123456789abcdef0123456789abcdef"));
            if (!offline && journal.size() >= 25)
                journal.removeThrough(journal.oldest(25).last().seq);
            clock.advance(std::chrono::seconds(1));
            const qint64 spent = call.nsecsElapsed();
            uiNanoseconds += spent;
            longestCallNs = std::max(longestCallNs, spent);
            // The disk's answers, as the UI thread's event loop takes them in.
            QCoreApplication::processEvents();
        }
        journal.sync();
        disk.drain();
        QCoreApplication::processEvents();
        syncs = journal.syncCount();
        fileBytes = QFileInfo(journal.filePath()).size();
    }
    const double cpu = cpuSeconds() - cpuBefore;
    const long long bytes = bytesWritten() - bytesBefore;
    std::printf("items: %d (one a second: %.1f h)%s\n", seconds, seconds / 3600.0,
        offline ? ", none delivered" : "");
    std::printf("cpu: %.3f s (%.4f %% of the time played)\n", cpu, 100.0 * cpu / seconds);
    std::printf("bytes written: %lld (%.1f KiB per hour)\n", bytes,
        double(bytes) / 1024.0 * 3600.0 / seconds);
    std::printf("flushes to disk: %llu (%.2f per item)\n", static_cast<unsigned long long>(syncs),
        double(syncs) / seconds);
    std::printf("UI thread in the journal: %.3f s, longest item %.3f ms\n",
        double(uiNanoseconds) / 1e9, double(longestCallNs) / 1e6);
    std::printf("file at the end: %lld bytes\n", static_cast<long long>(fileBytes));
    return 0;
}
