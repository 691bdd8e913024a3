#pragma once

#include "models.h"

#include <QByteArray>
#include <QString>

namespace krova {

// The last program applied, kept on disk so that a player that starts while
// the service cannot be reached (a power cut takes the router down with the
// screen) plays what it had. It belongs to the device token it was fetched
// with and is never handed out for another. One owner-only file in the
// player's private data folder, replaced whole at every save. Failures of the
// disk never reach the caller: there is then simply no stored program.
class ProgramStore
{
public:
    static inline const QString fileName = QStringLiteral("program.json");

    explicit ProgramStore(QString folder);

    // Keeps `program` as the one fetched with the token of `tokenTag`.
    void save(const Program &program, const QByteArray &tokenTag);
    // The stored program when it was fetched with the token of `tokenTag`;
    // null when there is none, it is another token's, or it cannot be read.
    [[nodiscard]] ProgramPtr load(const QByteArray &tokenTag) const;
    // Forgets the stored program.
    void clear();

    [[nodiscard]] QString filePath() const;

private:
    QString folder;
};

} // namespace krova
