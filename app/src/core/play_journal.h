#pragma once

#include "play_event.h"
#include "scheduler.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <deque>
#include <memory>

namespace krova {

class DiskQueue;

// One play event as the journal keeps it: numbered in the order it was
// recorded, and tagged with the device token it was recorded under
// (tokenTagOf).
struct JournalEntry
{
    quint64 seq = 0;
    QByteArray tokenTag;
    PlayEvent event;
};

// The play log on disk, so that no showing is lost to a stop, a crash or a
// power cut: every event is appended to an owner-only file in a private folder
// and is on disk within `syncDelay` of being recorded; it leaves the journal
// once the service has taken it. Events are delivered oldest first, so what
// leaves is always the oldest part.
//
// The file is JSON lines: an event per line, and "done" lines that retire every
// event up to a number. It is written afresh, holding only what is live,
// before retired and evicted lines make it longer than `maxFileLines`; start-up
// reads no more than its last `maxReadBytes`. A last line cut short by a power
// cut is dropped, and so is any other line that is no journal line; a file
// without a single journal line is set aside and a new one begun. Disk
// failures never reach the caller: the events stay in memory and the whole
// journal is written again at the next chance.
//
// UI thread; the file is written, flushed and replaced on the disk queue, in
// the order asked, so a slow card never holds the UI thread. Only reading what
// an earlier run left, in the constructor, waits for the disk.
class PlayJournal
{
public:
    static constexpr qsizetype maxEvents = 50'000;
    static constexpr qsizetype maxFileLines = maxEvents + maxEvents / 2;
    static constexpr qint64 maxReadBytes = 32 * 1024 * 1024;
    static constexpr std::chrono::milliseconds syncDelay { 1000 };
    static inline const QString fileName = QStringLiteral("plays.journal");

    // `folder` is made owner-only if it is not. Reads what an earlier run left.
    // `disk` outlives the journal: the last writes are still on it when the
    // journal goes.
    PlayJournal(QString folder, Scheduler &scheduler, DiskQueue &disk);
    ~PlayJournal();
    PlayJournal(const PlayJournal &) = delete;
    PlayJournal &operator=(const PlayJournal &) = delete;

    // Beyond maxEvents the oldest event goes.
    void append(const PlayEvent &event, const QByteArray &tokenTag);
    // The oldest `count` events, oldest first.
    [[nodiscard]] QList<JournalEntry> oldest(qsizetype count) const;
    // Retires every event numbered up to `seq`.
    void removeThrough(quint64 seq);
    // Retires every event.
    void clear();
    // Asks for what was appended to go to disk now; it is there once the disk
    // queue gets to it (DiskQueue::drain waits for that).
    void sync();

    [[nodiscard]] qsizetype size() const { return qsizetype(entries.size()); }
    [[nodiscard]] bool isEmpty() const { return entries.empty(); }
    // The number of the newest event held; 0 when there is none.
    [[nodiscard]] quint64 newestSeq() const { return entries.empty() ? 0 : entries.back().seq; }
    [[nodiscard]] QString filePath() const;
    // How often the file reached the disk (a flush or a whole new file); for
    // tests and benchmarks.
    [[nodiscard]] quint64 syncCount() const { return syncs; }

private:
    struct File;

    void load();
    void setAside(const QString &why);
    void writeLine(const QByteArray &line);
    void compactIfDue();
    void scheduleSync(std::chrono::milliseconds delay = syncDelay);
    void rewrite();
    void written(bool ok);

    QString folder;
    Scheduler &scheduler;
    DiskQueue &disk;
    std::deque<JournalEntry> entries;
    quint64 lastSeq = 0;
    // Shared with the jobs on the disk queue, which alone touch it.
    const std::shared_ptr<File> file;
    // Lines the file holds once the queue has done what it was given.
    qsizetype linesInFile = 0;
    // Something failed on disk: the next sync writes the whole journal afresh.
    bool damaged = false;
    bool unsynced = false;
    // Failures in a row, which space the next attempts out.
    int failures = 0;
    quint64 syncs = 0;
    std::unique_ptr<Timer> syncTimer;
    // Completions of disk work come back only while the journal lives.
    QObject alive;
};

} // namespace krova
