#pragma once

#include "disk_queue.h"
#include "models.h"
#include "scheduler.h"

#include <QString>
#include <chrono>
#include <optional>

namespace krova {

// Remembers across restarts which item was on show when the player died, so
// that an item that kills the player (a page that outgrows the memory cap, a
// video that crashes the decoder) does not turn the service manager's restarts
// into a loop: after two deaths in a row on the same item, that item is
// skipped.
//
// One small private file in the data folder names the item on show and how
// many runs in a row have died with it on show before. It is written, through
// the shared disk queue, whenever another item goes on show (no flush: a
// process that dies leaves its writes in the page cache; a power cut is not
// the player's doing and finds at worst an older name) and removed on an
// orderly stop. A file found at start therefore means the last run died.
//
// A skipped item is tried again once another program revision is applied (the
// operator may have fixed it) or `skipFor` after the skip began; the deaths
// are still counted then, so one more death skips it again at once.
//
// UI thread; the file work runs on the disk queue, which outlives the record.
class CrashRecord
{
public:
    static inline const QString fileName = QStringLiteral("showing.json");
    static constexpr int deathsToSkip = 2;
    static constexpr std::chrono::hours skipFor { 6 };

    // Reads what the last run left in `folder`. With a non-empty
    // `abortMarker` (development builds only), an item whose id contains it
    // aborts the player once its record is written: the soak's way to crash
    // on one item.
    CrashRecord(QString folder, DiskQueue &disk, Scheduler &scheduler, QString abortMarker = {});

    // The item `itemId` goes on show.
    void showing(const QString &itemId);
    // Whether `itemId`, of the program of `revision`, is to be skipped now.
    [[nodiscard]] bool skips(const QString &itemId, const JsonNumber &revision);
    // An orderly stop: nothing died.
    void clear();

    // The item the last run died with, and in how many runs in a row.
    [[nodiscard]] std::optional<QString> diedWith() const { return lastDeath; }
    [[nodiscard]] int deaths() const { return deathCount; }
    [[nodiscard]] QString filePath() const;

private:
    void write(const QByteArray &content);

    QString folder;
    DiskQueue &disk;
    Scheduler &scheduler;
    QString abortMarker;
    std::optional<QString> lastDeath;
    int deathCount = 0;
    // The skip of `lastDeath` in force: since when, and in which revision.
    struct Skip
    {
        JsonNumber revision;
        SteadyInstant since {};
    };
    std::optional<Skip> skip;
    bool forgiven = false;
    // What the file holds now, as far as this run wrote it.
    QByteArray written;
};

} // namespace krova
