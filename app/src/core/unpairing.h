#pragma once

#include "scheduler.h"

#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <qcoro/qcorotask.h>

namespace krova {

class KrovaApi;
class PlayJournal;
class ProgramStore;

// The plays recorded under the device token, as far as unpairing needs them:
// send what is waiting now, and complete once every send under way has ended
// or `limit` has passed. Either may be empty when nothing is recorded.
struct PendingPlays
{
    std::function<void()> flush;
    std::function<QCoro::Task<>(std::chrono::milliseconds limit)> settled;
};

// Ends the pairing at the operator's word: the plays recorded under the token
// go out first, for postWait at most, since only that token can send them;
// then the token is cleared, and with it the journal and the last program,
// which no other token may send or play. A token that cannot be cleared
// leaves everything as it was. Borrows the client, the journal, the program
// store and the clock; the clock outlives it, and a run that outlives the
// object or the client does nothing more. UI thread.
class Unpairing : public QObject
{
    Q_OBJECT
public:
    // How long the plays are waited for.
    static constexpr std::chrono::seconds postWait { 2 };

    // `journal` and `programs` may be null when the player keeps none.
    Unpairing(PendingPlays plays, KrovaApi *api, PlayJournal *journal, ProgramStore *programs,
        Scheduler &scheduler, QObject *parent = nullptr);
    ~Unpairing() override;

    // Completes with true once the screen is unpaired, with false when the
    // token stayed (or this object or the client went meanwhile).
    QCoro::Task<bool> run();

private:
    QCoro::Task<> waitForPlays();

    PendingPlays plays;
    QPointer<KrovaApi> api;
    PlayJournal *journal;
    ProgramStore *programs;
    Scheduler &scheduler;
};

} // namespace krova
