#pragma once

#include "api.h"
#include "media_cache.h"
#include "models.h"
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
// Requests that complete after `stop` (or a later `start`) belong to a run that
// is over and change nothing; the same holds once the controller is disposed.
class PlayerController : public QObject
{
    Q_OBJECT
public:
    // Undelivered play events kept for the next flush, at most.
    static constexpr int maxUndeliveredPlays = 1000;
    static constexpr int playBatchSize = 25;
    // A pass through a program whose items all end at once takes this long.
    static constexpr std::chrono::milliseconds shortestPass { 1000 };

    // The client, the clock and the media cache are borrowed and must outlive
    // the controller.
    PlayerController(
        KrovaApi *api, Scheduler &scheduler, MediaCache &cache, QObject *parent = nullptr);
    ~PlayerController() override;

    void start();
    void stop();
    // stop(), then forget every listener. The controller is not used afterwards.
    void dispose();
    void refreshNow();
    void next();

    void onItemError(qint64 epoch);
    void onVideoEnded(qint64 epoch);

    [[nodiscard]] ProgramPtr program() const { return appliedProgram; }
    [[nodiscard]] qint64 epoch() const { return playEpoch; }
    [[nodiscard]] qint64 index() const { return itemIndex; }
    [[nodiscard]] LinkStatus status() const { return linkStatus; }
    [[nodiscard]] bool unpaired() const { return isUnpaired; }
    [[nodiscard]] ProgramItemPtr currentItem() const;
    [[nodiscard]] bool isStandby() const;
    [[nodiscard]] const QList<PlayEvent> &pendingPlays() const { return queuedPlays; }
    [[nodiscard]] const QList<PlayEvent> &undeliveredPlays() const { return unsentPlays; }

    // Called when the service asks for a reboot.
    std::function<void()> onReboot;

signals:
    void changed();

private:
    // A periodic poll waits for the one still running; a forced one cancels it.
    QCoro::Task<> _tickProgram(bool force);
    bool _rebootDue(const JsonNumber &token);
    void _applyProgram(ProgramPtr program);
    void _arm();
    void _recordPlay(const ProgramItem &item);
    void _flushPlays();
    QCoro::Task<> postBatch(QList<PlayEvent> batch);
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
    quint64 pollsStarted = 0;
    // Present while a request of this kind waits; destroying it cancels the
    // request. At most one of each runs, so that a service that accepts and
    // never answers cannot use up the connections to it.
    std::unique_ptr<QObject> pollWaiting;
    std::unique_ptr<QObject> heartbeatWaiting;
    bool posting = false;
    Instant passStartedAt {};
    ProgramPtr appliedProgram;
    std::optional<JsonNumber> appliedRevision;
    qint64 itemIndex = 0;
    qint64 playEpoch = 0;
    LinkStatus linkStatus = LinkStatus::connecting;
    bool isUnpaired = false;
    std::unique_ptr<Timer> itemTimer;
    std::unique_ptr<Timer> programTimer;
    std::unique_ptr<Timer> heartbeatTimer;
    std::unique_ptr<Timer> flushTimer;
    QList<PlayEvent> queuedPlays;
    // Batches that never reached the service, oldest first; offered again
    // ahead of newer events.
    QList<PlayEvent> unsentPlays;
    // Every start and stop begins a new run; completions of an earlier run are ignored.
    quint64 runCount = 0;
    bool running = false;
    bool disposed = false;
};

} // namespace krova
