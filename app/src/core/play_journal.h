#pragma once

#include "play_event.h"
#include "scheduler.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <deque>
#include <memory>

namespace krova {

class AppendFile;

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
// event up to a number. A last line cut short by a power cut is dropped; a
// file that is not a journal is set aside and a new one begun. Disk failures
// never reach the caller: the events stay in memory and the whole journal is
// written again at the next chance. UI thread.
class PlayJournal
{
public:
    static constexpr qsizetype maxEvents = 50'000;
    static constexpr std::chrono::milliseconds syncDelay { 1000 };
    static inline const QString fileName = QStringLiteral("plays.journal");

    // `folder` is made owner-only if it is not. Reads what an earlier run left.
    PlayJournal(QString folder, Scheduler &scheduler);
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
    // Puts what was appended on disk now.
    void sync();

    [[nodiscard]] qsizetype size() const { return qsizetype(entries.size()); }
    [[nodiscard]] bool isEmpty() const { return entries.empty(); }
    // The number of the newest event held; 0 when there is none.
    [[nodiscard]] quint64 newestSeq() const { return entries.empty() ? 0 : entries.back().seq; }
    [[nodiscard]] QString filePath() const;
    // How often the file was flushed to disk; for tests and benchmarks.
    [[nodiscard]] quint64 syncCount() const { return syncs; }

private:
    void load();
    void setAside(const QString &why);
    bool openForAppend();
    bool writeLine(const QByteArray &line);
    void scheduleSync();
    void rewrite();

    QString folder;
    Scheduler &scheduler;
    std::deque<JournalEntry> entries;
    quint64 lastSeq = 0;
    const std::unique_ptr<AppendFile> file;
    // Lines in the file, live or retired; a rewrite keeps it in proportion.
    qsizetype linesInFile = 0;
    // Something failed on disk: the next sync writes the whole journal afresh.
    bool damaged = false;
    bool unsynced = false;
    quint64 syncs = 0;
    std::unique_ptr<Timer> syncTimer;
};

} // namespace krova
