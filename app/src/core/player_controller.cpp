#include "player_controller.h"

#include "errors.h"
#include "key_value_store.h"
#include "media_cache.h"

#include <algorithm>

namespace krova {

namespace {

using namespace std::chrono_literals;

constexpr auto programPeriod = 15s;
constexpr auto heartbeatPeriod = 30s;
constexpr auto flushPeriod = 30s;
constexpr auto retryAfterError = 2s;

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

PlayerController::PlayerController(
    KrovaApi *client, Scheduler &timers, MediaCache &mediaCache, QObject *parent)
    : QObject(parent)
    , api(client)
    , scheduler(timers)
    , cache(mediaCache)
{ }

PlayerController::~PlayerController()
{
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
    stop();
    running = true;
    ++runCount;
    isUnpaired = false;
    linkStatus = LinkStatus::connecting;
    notify();
    _tickProgram();
    _tickHeartbeat();
    programTimer = scheduler.periodic(programPeriod, [this] { _tickProgram(); });
    heartbeatTimer = scheduler.periodic(heartbeatPeriod, [this] { _tickHeartbeat(); });
    flushTimer = scheduler.periodic(flushPeriod, [this] { _flushPlays(); });
}

void PlayerController::stop()
{
    running = false;
    ++runCount;
    itemTimer.reset();
    programTimer.reset();
    heartbeatTimer.reset();
    flushTimer.reset();
    _flushPlays();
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
        _tickProgram();
}

ProgramItemPtr PlayerController::currentItem() const
{
    if (isStandby())
        return nullptr;
    const auto &items = appliedProgram->items();
    return items.at(wrapIndex(itemIndex, items.size()));
}

bool PlayerController::isStandby() const
{
    return !appliedProgram || appliedProgram->items().isEmpty();
}

bool PlayerController::isNewestPoll(quint64 poll)
{
    // Polls overlap; an answer older than one already taken is out of date.
    if (poll < newestPollTaken)
        return false;
    newestPollTaken = poll;
    return true;
}

QCoro::Task<> PlayerController::_tickProgram()
{
    const quint64 run = runCount;
    const quint64 poll = ++pollsStarted;
    QPointer<PlayerController> self(this);
    try {
        if (!api)
            throw NetworkError("no service client");
        ProgramPtr fetched = co_await api->fetchProgram();
        if (!self || !self->isCurrentRun(run) || !self->isNewestPoll(poll))
            co_return;
        linkStatus = LinkStatus::online;
        if (_rebootDue(fetched->rebootToken())) {
            _flushPlays();
            if (onReboot)
                onReboot();
            co_return;
        }
        const bool revisionChanged = !appliedRevision || !(fetched->revision() == *appliedRevision);
        const bool playlistChanged
            = appliedProgram && fetched->playlistId() != appliedProgram->playlistId();
        if (revisionChanged || playlistChanged)
            _applyProgram(std::move(fetched));
        else
            notify();
    } catch (const UnauthorizedException &) {
        if (self && self->isCurrentRun(run))
            _handleUnpaired();
    } catch (...) {
        if (self && self->isCurrentRun(run) && self->isNewestPoll(poll)) {
            linkStatus = LinkStatus::offline;
            notify();
        }
    }
}

bool PlayerController::_rebootDue(const JsonNumber &token)
{
    KeyValueStore &store = api->openStore();
    const double value = token.toDouble();
    const std::optional<double> stored = store.number(KrovaApi::rebootTokenKey);
    if (!stored) {
        store.setNumber(KrovaApi::rebootTokenKey, value);
        return false;
    }
    if (value > *stored) {
        store.setNumber(KrovaApi::rebootTokenKey, value);
        return true;
    }
    return false;
}

void PlayerController::_applyProgram(ProgramPtr program)
{
    appliedRevision = program->revision();
    appliedProgram = std::move(program);
    cache.prune(appliedProgram->items());
    itemTimer.reset();
    itemIndex = 0;
    ++playEpoch;
    notify();
    _arm();
}

void PlayerController::_arm()
{
    const ProgramItemPtr item = currentItem();
    if (!item)
        return;
    _recordPlay(*item);
    const auto &items = appliedProgram->items();
    const qsizetype position = wrapIndex(itemIndex, items.size());
    if (position == 0)
        passStartedAt = scheduler.now();
    auto duration = item->effectiveDuration();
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
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
            scheduler.now() - passStartedAt);
        duration = std::max(*duration, shortestPass - spent);
    }
    const qint64 armedEpoch = playEpoch;
    itemTimer.reset();
    itemTimer = scheduler.singleShot(*duration, [this, armedEpoch] {
        if (playEpoch == armedEpoch)
            next();
    });
}

void PlayerController::next()
{
    if (isStandby())
        return;
    itemIndex = wrapIndex(itemIndex + 1, appliedProgram->items().size());
    ++playEpoch;
    itemTimer.reset();
    notify();
    _arm();
}

void PlayerController::onItemError(qint64 epoch)
{
    if (epoch != playEpoch)
        return;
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
    const quint64 run = runCount;
    QPointer<PlayerController> self(this);
    try {
        if (api)
            co_await api->heartbeat();
    } catch (const UnauthorizedException &) {
        if (self && self->isCurrentRun(run))
            _handleUnpaired();
    } catch (...) {
        // Heartbeats that fail otherwise change nothing.
    }
}

void PlayerController::_handleUnpaired()
{
    isUnpaired = true;
    stop();
    notify();
}

void PlayerController::_recordPlay(const ProgramItem &item)
{
    queuedPlays.append(
        PlayEvent { item.mediaId(), item.name(), item.kind(), scheduler.now(), item.durationMs() });
    if (queuedPlays.size() >= playBatchSize)
        _flushPlays();
}

void PlayerController::_flushPlays()
{
    if (queuedPlays.isEmpty() && unsentPlays.isEmpty())
        return;
    QList<PlayEvent> batch = std::move(unsentPlays);
    batch.append(queuedPlays);
    unsentPlays.clear();
    queuedPlays.clear();
    postBatch(std::move(batch));
}

// A batch that got no answer, or a gateway's "try again", is kept for the next
// flush instead of being lost; any other answer means the service has seen it.
QCoro::Task<> PlayerController::postBatch(QList<PlayEvent> batch)
{
    if (!api)
        co_return;
    QPointer<PlayerController> self(this);
    const bool delivered = co_await api->postPlays(batch);
    if (delivered || !self || self->disposed)
        co_return;
    batch.append(unsentPlays);
    if (batch.size() > maxUndeliveredPlays)
        batch.remove(0, batch.size() - maxUndeliveredPlays);
    unsentPlays = std::move(batch);
}

} // namespace krova
