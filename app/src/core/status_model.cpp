/*
 * Turns the signals of one player controller into counters, a shown item and error records, and
 * copies them on request into a plain PlayerStatus. watch() ties the model to a controller; from
 * then on the signals change the state, and snapshot() only reads it, adding what the controller,
 * the journal, the client and the screen power say at that moment. Counters, errors and the last
 * poll time carry over from one controller to the next, while the shown item does not.
 */
#include "status_model.h"

#include "build_config.h"
#include "play_journal.h"
#include "player_controller.h"
#include "screen_power.h"
#include "screen_service_client.h"

#include <algorithm>

namespace krova {

namespace {

QString linkText(LinkStatus status)
{
    switch (status) {
    case LinkStatus::connecting:
        return QStringLiteral("connecting");
    case LinkStatus::online:
        return QStringLiteral("online");
    case LinkStatus::offline:
        return QStringLiteral("offline");
    }
    // Reached only by a value that is none of the enumerators; without a default label, compilers
    // can warn about an enumerator left out above.
    return QStringLiteral("none");
}

} // namespace

StatusModel::StatusModel(Scheduler &steadyClock, const ScreenServiceClient *serviceClient,
    const PlayJournal &playJournal, bool bound, ErrorLog *errorLog, QObject *parent)
    : QObject(parent)
    , clock(steadyClock)
    , client(serviceClient)
    , journal(playJournal)
    , wakeLockBound(bound)
    , log(errorLog)
    , startedAt(steadyClock.steadyNow())
{ }

StatusModel::~StatusModel() = default;

void StatusModel::watch(PlayerController *watched, const ScreenPower *screenPower)
{
    // The connections below use this object as their context, so replacing it drops those to the
    // previous controller, which may still be alive and would otherwise go on counting.
    listening = std::make_unique<QObject>();
    controller = watched;
    power = screenPower;
    shown.reset();
    if (!watched)
        return;
    connect(
        watched, &PlayerController::itemShown, listening.get(), [this](const ProgramItemPtr &item) {
            ++plays;
            shown = ShownItem { item->id(), item->mediaId(), item->type(), item->kind(),
                clock.now() };
        });
    connect(watched, &PlayerController::itemFailed, listening.get(),
        [this](const ProgramItemPtr &item, const QString &kind) {
            recordError(kind, item->id(), item->type());
        });
    connect(watched, &PlayerController::polled, listening.get(), [this](bool succeeded) {
        ++polls;
        if (succeeded) {
            lastPollAt = clock.now();
            return;
        }
        ++pollFailures;
        // With no item id, failed polls share one record: three in a row make one entry with a
        // count of 3.
        recordError(QStringLiteral("poll_failed"), {}, {});
    });
}

void StatusModel::recordError(const QString &kind, const QString &itemId, const QString &itemKind)
{
    ++totals[{ kind, itemKind }];
    const auto key = std::make_pair(kind, itemId);
    // Only a new key pushes another out: with 50 records held, a repeat updates its own, while a
    // 51st key first removes the one whose last error is oldest. A removed key that returns starts
    // again at 1; its share in totals stays.
    if (!errors.contains(key) && errors.size() >= maxErrors) {
        const auto oldest = std::min_element(errors.begin(), errors.end(),
            [](const auto &a, const auto &b) { return a.second.lastAt < b.second.lastAt; });
        errors.erase(oldest);
    }
    ErrorRecord &record = errors[key];
    record.kind = kind;
    record.itemId = itemId;
    record.itemKind = itemKind;
    ++record.count;
    record.lastAt = clock.now();
    if (log)
        log->report(ErrorLog::Priority::warning, kind, itemId);
}

PlayerStatus StatusModel::snapshot() const
{
    PlayerStatus status;
    status.version = QString::fromUtf8(build::kVersion);
    // Measured on the steady clock, so setting the device's time does not shift it; part seconds
    // are cut off.
    status.uptimeSeconds
        = std::chrono::duration_cast<std::chrono::seconds>(clock.steadyNow() - startedAt).count();
    status.paired = client && client->isPaired();
    status.lastPollAt = lastPollAt;
    status.pendingPlays = journal.size();
    status.plays = plays;
    status.polls = polls;
    status.pollFailures = pollFailures;
    if (!wakeLockBound)
        status.wakeLock = QStringLiteral("unavailable");
    // Null once the controller is destroyed. The screen power is a plain pointer that goes with
    // it, so it is read only inside this branch.
    if (controller) {
        status.link = linkText(controller->status());
        if (const ProgramPtr program = controller->program()) {
            status.revision = program->revision().toDouble();
            status.revisionIsInteger = program->revision().isInteger();
            status.itemCount = program->items().size();
        }
        // The item that appeared last stays on screen until the next one
        // appears; standby shows none.
        if (shown && !controller->isStandby())
            status.onShow = shown;
        if (power) {
            status.displayAwake = power->awake();
            if (wakeLockBound)
                status.wakeLock = power->awake().value_or(false) ? QStringLiteral("held")
                                                                 : QStringLiteral("released");
        }
    }
    for (const auto &[key, count] : totals)
        status.errorTotals.append(ErrorRecord { key.first, {}, key.second, count, {} });
    for (const auto &[key, record] : errors)
        status.lastErrors.append(record);
    // The map is ordered by kind and item, so sorting by time must come before the cut, which then
    // drops the oldest.
    std::sort(status.lastErrors.begin(), status.lastErrors.end(),
        [](const ErrorRecord &a, const ErrorRecord &b) { return a.lastAt > b.lastAt; });
    if (status.lastErrors.size() > maxListed)
        status.lastErrors.resize(maxListed);
    return status;
}

} // namespace krova
