#pragma once

#include "models.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace krova {

class DiskQueue;

// The last program applied, kept on disk so that a player that starts while
// the service cannot be reached (a power cut takes the router down with the
// screen) plays what it had. It belongs to the device token it was fetched
// with and is never handed out for another. One owner-only file in the
// player's private data folder, replaced whole at every save. Failures of the
// disk never reach the caller: there is then simply no stored program.
//
// Writes and removals go through the disk queue, in the order asked, so that
// a slow card holds up neither the UI thread nor its watchdog; what was last
// saved or cleared in this run is what load() answers, on disk yet or not.
// A stored file larger than ProgramLimits allows is not read. UI thread.
class ProgramStore
{
public:
    static inline const QString fileName = QStringLiteral("program.json");

    // `disk` must outlive the store; it runs the last writes before it goes.
    ProgramStore(QString folder, DiskQueue &disk);

    // Keeps `program` as the one fetched with the token of `tokenTag`.
    void save(ProgramPtr program, const QByteArray &tokenTag);
    // The stored program when it was fetched with the token of `tokenTag`;
    // null when there is none, it is another token's, or it cannot be read.
    [[nodiscard]] ProgramPtr load(const QByteArray &tokenTag) const;
    // Forgets the stored program.
    void clear();

    [[nodiscard]] QString filePath() const;

private:
    struct Latest
    {
        QByteArray tag;
        ProgramPtr program;
    };

    QString folder;
    DiskQueue &disk;
    std::optional<Latest> latest;
};

} // namespace krova
