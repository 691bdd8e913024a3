#pragma once

#include "cache_pruner.h"
#include "crash_record.h"
#include "models.h"
#include "play_journal.h"
#include "play_uploader.h"
#include "program_store.h"
#include "reboot_token_store.h"
#include "scheduler.h"
#include "screen_service_client.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace krova {

enum class LinkStatus
{
    connecting,
    online,
    offline
};

// "LinkStatus.connecting", "LinkStatus.online", "LinkStatus.offline".
[[nodiscard]] QString textOf(LinkStatus status);

// The playback engine: polls the program, steps through its items in a loop,
// keeps the play log and the link status, and tells its owner about reboot
// requests and a rejected device token. Draws nothing; the player screen owns
// it and listens to `changed`, which is emitted synchronously at every change.
//
// An item is played from the moment the screen reports it on show: its play
// event is recorded in the journal then and its duration counts from then. An
// item that never appears gets no play event. The uploader takes the journal
// to the service; it runs while the controller does.
//
// Requests that complete after `stop` (or a later `start`) belong to a run that
// is over and change nothing; the same holds once the controller is disposed.
class PlayerController : public QObject
{
    Q_OBJECT
public:
    // A view that has not appeared by then never will: the loop goes on.
    static constexpr std::chrono::milliseconds showWait { 10'000 };
    // A pass through a program whose items all end at once takes this long.
    static constexpr std::chrono::milliseconds shortestPass { 1000 };

    // The client, the clock, the cache, the journal, the uploader and the
    // program store are borrowed and must outlive the controller. Without a
    // client nothing is fetched; without a program store nothing is kept for a
    // start without the service. `rebootTokens` says which of the program's
    // reboot tokens ask for a reboot.
    PlayerController(ScreenServiceClient *service, Scheduler &scheduler, CachePruner &cache,
        PlayJournal &journal, PlayUploader &uploader, RebootTokenStore rebootTokens,
        ProgramStore *programs = nullptr, QObject *parent = nullptr);

    // Where the item on show is noted, so that an item that killed the player
    // twice in a row is skipped: it is then not put on show but failed like
    // an item whose view reported an error. Borrowed; none: nothing is noted.
    void setCrashRecord(CrashRecord *record) { crashes = record; }
    ~PlayerController() override;

    void start();
    void stop();
    // stop(), then forget every listener. The controller is not used afterwards.
    void dispose();
    void refreshNow();
    void next();

    // The view of the item of `epoch` starts to appear.
    void onItemShown(qint64 epoch);
    void onItemError(qint64 epoch);
    void onVideoEnded(qint64 epoch);

    [[nodiscard]] ProgramPtr program() const { return appliedProgram; }
    [[nodiscard]] qint64 epoch() const { return playEpoch; }
    [[nodiscard]] qint64 index() const { return itemIndex; }
    [[nodiscard]] LinkStatus status() const { return linkStatus; }
    [[nodiscard]] bool unpaired() const { return isUnpaired; }
    // None in standby, and while the item at `index` is skipped.
    [[nodiscard]] ProgramItemPtr currentItem() const;
    [[nodiscard]] bool isStandby() const;

    // Called when the service asks for a reboot.
    std::function<void()> onReboot;

signals:
    void changed();
    // For the status page: an item came on screen (its play was recorded), an
    // item failed (`kind` names how), a poll of the program ended.
    void itemShown(const krova::ProgramItemPtr &item);
    void itemFailed(const krova::ProgramItemPtr &item, const QString &kind);
    void polled(bool succeeded);

private:
    // A periodic poll waits for the one still running; a forced one cancels it.
    QCoro::Task<> _tickProgram(bool force);
    void _applyProgram(ProgramPtr program);
    void _arm();
    void _recordPlay(const ProgramItem &item);
    QCoro::Task<> _tickHeartbeat();
    void _handleUnpaired();
    void notify();
    [[nodiscard]] bool isCurrentRun(quint64 run) const
    {
        return !disposed && run == runCount && running;
    }

    ScreenServiceClient *api;
    Scheduler &scheduler;
    CachePruner &cache;
    PlayJournal &journal;
    PlayUploader &uploader;
    RebootTokenStore rebootTokens;
    ProgramStore *programs;
    CrashRecord *crashes = nullptr;
    quint64 pollsStarted = 0;
    bool fetchedThisRun = false;
    // Present while a request of this kind waits; destroying it cancels the
    // request. At most one of each runs, so that a service that accepts and
    // never answers cannot use up the connections to it.
    std::unique_ptr<QObject> pollWaiting;
    std::unique_ptr<QObject> heartbeatWaiting;
    SteadyInstant passStartedAt {};
    ProgramPtr appliedProgram;
    std::optional<JsonNumber> appliedRevision;
    qint64 itemIndex = 0;
    qint64 playEpoch = 0;
    qint64 shownEpoch = -1;
    qint64 failedEpoch = -1;
    qint64 skippedEpoch = -1;
    LinkStatus linkStatus = LinkStatus::connecting;
    bool isUnpaired = false;
    std::unique_ptr<Timer> itemTimer;
    std::unique_ptr<Timer> programTimer;
    std::unique_ptr<Timer> heartbeatTimer;
    // Every start and stop begins a new run; completions of an earlier run are ignored.
    quint64 runCount = 0;
    bool running = false;
    bool disposed = false;
};

} // namespace krova
