#pragma once

#include "error_log.h"
#include "player_status.h"
#include "scheduler.h"

#include <QObject>
#include <QPointer>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace krova {

class PlayJournal;
class PlayerController;
class ScreenPower;
class ScreenServiceClient;

// Collects what the status page shows: follows the player screen's controller
// (the item on show, polls, item errors), reads the journal, the client and
// the screen power when asked, and counts plays and errors for the life of
// the process. Errors also go to the error log, rate-limited. Borrows the
// clock, the client and the journal, which outlive it; a watched controller
// may go first (its screen power goes before it, in the same turn of the
// event loop). UI thread.
class StatusModel : public QObject
{
    Q_OBJECT
public:
    // Errors remembered for the page, each kind on each item once.
    static constexpr std::size_t maxErrors = 50;
    static constexpr qsizetype maxListed = 20;

    StatusModel(Scheduler &clock, const ScreenServiceClient *client, const PlayJournal &journal,
        bool wakeLockBound, ErrorLog *log = nullptr, QObject *parent = nullptr);
    ~StatusModel() override;

    // The player screen that has just come up; it replaces the one before.
    void watch(PlayerController *controller, const ScreenPower *power);

    [[nodiscard]] PlayerStatus snapshot() const;

private:
    void recordError(const QString &kind, const QString &itemId, const QString &itemKind);

    Scheduler &clock;
    const ScreenServiceClient *client;
    const PlayJournal &journal;
    bool wakeLockBound;
    ErrorLog *log;
    SteadyInstant startedAt;
    QPointer<PlayerController> controller;
    const ScreenPower *power = nullptr;
    std::unique_ptr<QObject> listening;
    std::optional<ShownItem> shown;
    std::optional<Instant> lastPollAt;
    quint64 plays = 0;
    quint64 polls = 0;
    quint64 pollFailures = 0;
    std::map<std::pair<QString, QString>, quint64> totals;
    std::map<std::pair<QString, QString>, ErrorRecord> errors;
};

} // namespace krova
