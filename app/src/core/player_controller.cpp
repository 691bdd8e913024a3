/*
 * Runs the playback loop over one program, together with the two periodic requests beside it, a
 * program poll and a heartbeat. A fetched or stored program goes through _applyProgram, which arms
 * its first item; from then on the view's reports (shown, failed, ended) and one shared item timer
 * move the loop along through next(). Two counters weed out late callbacks: playEpoch rises before
 * an item is armed, runCount at each start and stop. A new callback or request needs the same
 * check against them before it changes anything.
 */
#include "player_controller.h"

#include "errors.h"

#include <algorithm>

namespace krova {

namespace {

using namespace std::chrono_literals;

constexpr auto programPeriod = 15s;
constexpr auto heartbeatPeriod = 30s;
// Applies to failed and skipped items alike, so a program whose items all fail steps on every two
// seconds instead of spinning.
constexpr auto retryAfterError = 2s;

// `%` keeps the sign of its left operand: -1 over 5 items gives -1 and is lifted to 4, while 5
// gives 0. `count` must not be 0; callers rule out standby first.
qint64 wrapIndex(qint64 index, qint64 count)
{
    const qint64 remainder = index % count;
    return remainder < 0 ? remainder + count : remainder;
}

} // namespace

QString textOf(LinkStatus status)
{
    switch (status) {
    case LinkStatus::connecting:
        return QStringLiteral("LinkStatus.connecting");
    case LinkStatus::online:
        return QStringLiteral("LinkStatus.online");
    case LinkStatus::offline:
        return QStringLiteral("LinkStatus.offline");
    }
    return {};
}

PlayerController::PlayerController(ScreenServiceClient *client, Scheduler &timers,
    CachePruner &pruner, PlayJournal &playJournal, PlayUploader &playUploader,
    RebootTokenStore rebootTokenStore, ProgramStore *programStore, QObject *parent)
    : QObject(parent)
    , api(client)
    , scheduler(timers)
    , cache(pruner)
    , journal(playJournal)
    , uploader(playUploader)
    , rebootTokens(std::move(rebootTokenStore))
    , programs(programStore)
{ }

PlayerController::~PlayerController()
{
    // stop() reaches into the uploader and the journal, so both must still exist when the
    // controller goes.
    if (!disposed)
        dispose();
}

void PlayerController::notify()
{
    emit changed();
}

void PlayerController::start()
{
    if (disposed)
        return;
    // Clears the timers and waiting requests of a run still going, so a second start() doubles
    // nothing. It also clears `running`, so it has to come before the flag is set.
    stop();
    running = true;
    ++runCount;
    fetchedThisRun = false;
    isUnpaired = false;
    linkStatus = LinkStatus::connecting;
    // What played last goes on while the service is asked, or cannot be.
    if (!appliedProgram && programs && api) {
        if (ProgramPtr stored = programs->load(api->tokenTag()))
            _applyProgram(std::move(stored));
    }
    notify();
    _tickProgram(true);
    _tickHeartbeat();
    programTimer = scheduler.periodic(programPeriod, [this] { _tickProgram(false); });
    heartbeatTimer = scheduler.periodic(heartbeatPeriod, [this] { _tickHeartbeat(); });
    uploader.start();
}

void PlayerController::stop()
{
    running = false;
    // The run is over before the waiting objects are destroyed below, so a request that completes
    // while being cancelled already fails isCurrentRun.
    ++runCount;
    itemTimer.reset();
    programTimer.reset();
    heartbeatTimer.reset();
    // What a finished run asked for is of no use to anybody.
    pollWaiting.reset();
    heartbeatWaiting.reset();
    uploader.stop();
    journal.sync();
}

void PlayerController::dispose()
{
    stop();
    disposed = true;
    disconnect(this, &PlayerController::changed, nullptr, nullptr);
}

void PlayerController::refreshNow()
{
    if (running)
        _tickProgram(true);
}

// Standby is tested first because it covers both a null program and an empty item list, which the
// lookup could not handle.
ProgramItemPtr PlayerController::currentItem() const
{
    if (isStandby() || skippedEpoch == playEpoch)
        return nullptr;
    const auto &items = appliedProgram->items();
    return items.at(wrapIndex(itemIndex, items.size()));
}

bool PlayerController::isStandby() const
{
    return !appliedProgram || appliedProgram->items().isEmpty();
}

// The controller may be gone when the awaited answer arrives, so after the wait its members are
// reached through `self` until isCurrent has confirmed that it lives and the run still goes on.
QCoro::Task<> PlayerController::_tickProgram(bool force)
{
    if (pollWaiting && !force)
        co_return;
    const quint64 run = runCount;
    // Counted before the new object replaces the old one: that replacement cancels the earlier
    // request, whose poll must already count as overtaken if it resumes right there.
    const quint64 poll = ++pollsStarted;
    pollWaiting = std::make_unique<QObject>();
    const QObject *const owner = pollWaiting.get();
    QPointer<PlayerController> self(this);
    // Only the answer to the poll started last counts: a cancelled or
    // overtaken one would bring back an older state.
    const auto isCurrent = [self, run, poll] {
        return self && self->isCurrentRun(run) && poll == self->pollsStarted;
    };
    // The comparison keeps an overtaken poll that finishes late from destroying, and so
    // cancelling, the request of the newer one.
    const auto release = [self, owner] {
        if (self && self->pollWaiting.get() == owner)
            self->pollWaiting.reset();
    };
    try {
        // Thrown to share the catch-all below: without a client a poll ends like any failed one,
        // offline and with polled(false).
        if (!api)
            throw NetworkError("no service client");
        ProgramPtr fetched = co_await api->fetchProgram(pollWaiting.get());
        release();
        if (!isCurrent())
            co_return;
        linkStatus = LinkStatus::online;
        emit polled(true);
        // What an outage or an earlier run left goes out first.
        if (!std::exchange(fetchedThisRun, true))
            uploader.flush();
        // The flush comes first so that pending plays are on their way before the reboot is asked
        // for. The program just fetched is not applied on this path.
        if (rebootTokens.rebootDue(fetched->rebootToken())) {
            uploader.flush();
            if (onReboot)
                onReboot();
            co_return;
        }
        // A program from the store has set appliedRevision too, so an answer with the same
        // revision and playlist leaves the item on show undisturbed.
        const bool revisionChanged = !appliedRevision || !(fetched->revision() == *appliedRevision);
        const bool playlistChanged
            = appliedProgram && fetched->playlistId() != appliedProgram->playlistId();
        if (revisionChanged || playlistChanged) {
            _applyProgram(std::move(fetched));
            if (programs && api)
                programs->save(appliedProgram, api->tokenTag());
        } else {
            notify();
        }
    } catch (const UnauthorizedException &) {
        release();
        if (isCurrent())
            _handleUnpaired();
    } catch (...) {
        // The applied program and its item timer are left alone, so playback goes on while
        // offline.
        release();
        if (isCurrent()) {
            linkStatus = LinkStatus::offline;
            emit polled(false);
            notify();
        }
    }
}

void PlayerController::_applyProgram(ProgramPtr program)
{
    // Read before the move on the next line, which leaves `program` null.
    appliedRevision = program->revision();
    appliedProgram = std::move(program);
    cache.prune(appliedProgram->items());
    itemTimer.reset();
    itemIndex = 0;
    ++playEpoch;
    _arm();
    notify();
}

// Expects an epoch the caller has just raised. In standby nothing is armed; a skipped item is
// failed at once; otherwise the showWait timer runs until onItemShown or onItemError replaces it.
void PlayerController::_arm()
{
    const ProgramItemPtr item = currentItem();
    if (!item)
        return;
    if (crashes && crashes->skips(item->id(), appliedProgram->revision())) {
        // The error log says so, at most once a minute for this item.
        emit itemFailed(item, QStringLiteral("skipped_after_crash"));
        // Makes currentItem() null before onItemError runs, which then emits no second itemFailed
        // for this item but still schedules next().
        skippedEpoch = playEpoch;
        onItemError(playEpoch);
        return;
    }
    if (crashes)
        crashes->showing(item->id());
    // Nothing counts until the item's view appears; one that never does (it
    // could not be made) must not hold the loop.
    const qint64 armedEpoch = playEpoch;
    itemTimer.reset();
    itemTimer = scheduler.singleShot(showWait, [this, armedEpoch] {
        if (playEpoch == armedEpoch && shownEpoch != armedEpoch)
            next();
    });
}

void PlayerController::onItemShown(qint64 epoch)
{
    const ProgramItemPtr item = currentItem();
    // One epoch yields at most one play: a report that is late, repeated or follows an error of
    // the same epoch is dropped here.
    if (epoch != playEpoch || shownEpoch == epoch || failedEpoch == epoch || !item)
        return;
    shownEpoch = epoch;
    itemTimer.reset();
    _recordPlay(*item);
    const auto &items = appliedProgram->items();
    const qsizetype position = wrapIndex(itemIndex, items.size());
    if (position == 0)
        passStartedAt = scheduler.steadyNow();
    auto duration = item->effectiveDuration();
    // Without a duration no timer is set; the item stays until its view reports the end or an
    // error, or next() is called.
    if (!duration)
        return;
    // Items that all end at once would turn the loop on every pass of the
    // event loop, building a view and recording a play each time.
    const bool allEndAtOnce
        = std::all_of(items.begin(), items.end(), [](const ProgramItemPtr &each) {
              const auto length = each->effectiveDuration();
              return length && length->count() <= 0;
          });
    if (allEndAtOnce && position == items.size() - 1) {
        // With three zero-length items and 40 ms gone since the first appeared, the last is held
        // for 960 ms. Once a pass has taken longer than shortestPass the rest is negative, and
        // max() keeps the item's own duration.
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
            scheduler.steadyNow() - passStartedAt);
        duration = std::max(*duration, shortestPass - spent);
    }
    itemTimer = scheduler.singleShot(*duration, [this, epoch] {
        if (playEpoch == epoch)
            next();
    });
}

void PlayerController::next()
{
    if (isStandby())
        return;
    // A program of one item wraps to the same index; the raised epoch is what makes it a new
    // showing with a play of its own.
    itemIndex = wrapIndex(itemIndex + 1, appliedProgram->items().size());
    ++playEpoch;
    itemTimer.reset();
    _arm();
    notify();
}

// An item that fails after it was shown keeps its recorded play, but its duration timer gives way
// to the short retry wait.
void PlayerController::onItemError(qint64 epoch)
{
    if (epoch != playEpoch)
        return;
    // Shown after this, it was never the item it should have been.
    if (shownEpoch != epoch)
        failedEpoch = epoch;
    if (const ProgramItemPtr item = currentItem())
        emit itemFailed(item, QStringLiteral("show_failed"));
    itemTimer.reset();
    itemTimer = scheduler.singleShot(retryAfterError, [this, epoch] {
        if (playEpoch == epoch)
            next();
    });
}

void PlayerController::onVideoEnded(qint64 epoch)
{
    if (epoch == playEpoch)
        next();
}

QCoro::Task<> PlayerController::_tickHeartbeat()
{
    // Unlike a forced poll, a heartbeat does not overtake the one before it: the tick is dropped
    // while a request waits.
    if (heartbeatWaiting || !api)
        co_return;
    const quint64 run = runCount;
    heartbeatWaiting = std::make_unique<QObject>();
    const QObject *const owner = heartbeatWaiting.get();
    QPointer<PlayerController> self(this);
    const auto release = [self, owner] {
        if (self && self->heartbeatWaiting.get() == owner)
            self->heartbeatWaiting.reset();
    };
    try {
        co_await api->heartbeat(std::nullopt, heartbeatWaiting.get());
        release();
    } catch (const UnauthorizedException &) {
        release();
        if (self && self->isCurrentRun(run))
            _handleUnpaired();
    } catch (...) {
        // Heartbeats that fail otherwise change nothing.
        release();
    }
}

// Reached from a rejected poll or heartbeat. stop() ends the run, so if both are rejected the
// second fails its run check and does not come here again.
void PlayerController::_handleUnpaired()
{
    // The token was rejected: nothing of it is played again.
    if (programs)
        programs->clear();
    isUnpaired = true;
    stop();
    notify();
}

void PlayerController::_recordPlay(const ProgramItem &item)
{
    // Appended before the uploader hears of it, since a flush covers what the journal holds at
    // that moment. The event takes wall-clock time from now(), while pass lengths are measured
    // with steadyNow(). Without a client the token tag is empty.
    journal.append(
        PlayEvent { item.mediaId(), item.name(), item.kind(), scheduler.now(), item.durationMs() },
        api ? api->tokenTag() : QByteArray());
    uploader.eventRecorded();
    if (const ProgramItemPtr shown = currentItem())
        emit itemShown(shown);
}

} // namespace krova
