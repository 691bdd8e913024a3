#pragma once

#include "api.h"
#include "media_cache.h"
#include "models.h"
#include "play_journal.h"
#include "program_store.h"
#include "scheduler.h"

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
// event is recorded then and its duration counts from then. An item that
// never appears gets no play event. Play events go to the journal and leave it
// in batches once the service has taken them, oldest first, and only with the
// device token they were recorded under.
//
// Requests that complete after `stop` (or a later `start`) belong to a run that
// is over and change nothing; the same holds once the controller is disposed.
class PlayerController : public QObject
{
    Q_OBJECT
public:
    static constexpr int playBatchSize = 25;
    // A view that has not appeared by then never will: the loop goes on.
    static constexpr std::chrono::milliseconds showWait { 10'000 };
    // A pass through a program whose items all end at once takes this long.
    static constexpr std::chrono::milliseconds shortestPass { 1000 };

    // The client, the clock, the media cache, the journal and the program
    // store are borrowed and must outlive the controller. Without a program
    // store nothing is kept for a start without the service.
    PlayerController(KrovaApi *api, Scheduler &scheduler, MediaCache &cache, PlayJournal &journal,
        ProgramStore *programs = nullptr, QObject *parent = nullptr);
    ~PlayerController() override;

    void start();
    void stop();
    // stop(), then forget every listener. The controller is not used afterwards.
    void dispose();
    void refreshNow();
    void next();
    // Sends what the journal holds now, as at the periodic flush.
    void flushPlays() { _flushPlays(); }

    // The view of the item of `epoch` starts to appear.
    void onItemShown(qint64 epoch);
    void onItemError(qint64 epoch);
    void onVideoEnded(qint64 epoch);

    [[nodiscard]] ProgramPtr program() const { return appliedProgram; }
    [[nodiscard]] qint64 epoch() const { return playEpoch; }
    [[nodiscard]] qint64 index() const { return itemIndex; }
    [[nodiscard]] LinkStatus status() const { return linkStatus; }
    [[nodiscard]] bool unpaired() const { return isUnpaired; }
    [[nodiscard]] ProgramItemPtr currentItem() const;
    [[nodiscard]] bool isStandby() const;
    // A batch of play events is on its way to the service.
    [[nodiscard]] bool isPosting() const { return posting; }
    // Completes once no batch is on its way any more, or after `limit`.
    QCoro::Task<> postsSettled(std::chrono::milliseconds limit);

    // Called when the service asks for a reboot.
    std::function<void()> onReboot;

signals:
    void changed();
    // Posting has stopped: the journal holds nothing more to send for now.
    void postingDone();
    void settleWaitOver();

private:
    // A periodic poll waits for the one still running; a forced one cancels it.
    QCoro::Task<> _tickProgram(bool force);
    bool _rebootDue(const JsonNumber &token);
    void _applyProgram(ProgramPtr program);
    void _arm();
    void _recordPlay(const ProgramItem &item);
    // Sends what the journal holds, a batch after another.
    void _flushPlays();
    void _postNext();
    QCoro::Task<> postBatch(QList<JournalEntry> batch);
    QCoro::Task<> _tickHeartbeat();
    void _handleUnpaired();
    void notify();
    [[nodiscard]] bool isCurrentRun(quint64 run) const
    {
        return !disposed && run == runCount && running;
    }

    QPointer<KrovaApi> api;
    Scheduler &scheduler;
    MediaCache &cache;
    PlayJournal &journal;
    ProgramStore *programs;
    quint64 pollsStarted = 0;
    bool fetchedThisRun = false;
    // Present while a request of this kind waits; destroying it cancels the
    // request. At most one of each runs, so that a service that accepts and
    // never answers cannot use up the connections to it.
    std::unique_ptr<QObject> pollWaiting;
    std::unique_ptr<QObject> heartbeatWaiting;
    bool posting = false;
    SteadyInstant passStartedAt {};
    ProgramPtr appliedProgram;
    std::optional<JsonNumber> appliedRevision;
    qint64 itemIndex = 0;
    qint64 playEpoch = 0;
    qint64 shownEpoch = -1;
    qint64 failedEpoch = -1;
    LinkStatus linkStatus = LinkStatus::connecting;
    bool isUnpaired = false;
    std::unique_ptr<Timer> itemTimer;
    std::unique_ptr<Timer> programTimer;
    std::unique_ptr<Timer> heartbeatTimer;
    std::unique_ptr<Timer> flushTimer;
    // Events recorded since the last flush: a batch's worth is a flush of its own.
    int recordedSinceFlush = 0;
    // A flush sends every event up to this one, a batch at a time.
    quint64 flushThrough = 0;
    // Every start and stop begins a new run; completions of an earlier run are ignored.
    quint64 runCount = 0;
    bool running = false;
    bool disposed = false;
};

} // namespace krova
