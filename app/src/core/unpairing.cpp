#include "unpairing.h"

#include "api.h"
#include "play_journal.h"
#include "program_store.h"

#include <QPointer>
#include <memory>
#include <qcoro/qcorosignal.h>

namespace krova {

namespace {

// Opens once, by whichever comes first.
class Gate : public QObject
{
    Q_OBJECT
public:
    void open()
    {
        if (isOpen)
            return;
        isOpen = true;
        emit opened();
    }
    bool isOpen = false;

signals:
    void opened();
};

// Opens `gate` when `settled` completes; the gate is shared, so this may
// outlive the wait that started it.
QCoro::Task<> openWhenDone(std::shared_ptr<Gate> gate, QCoro::Task<> settled)
{
    co_await std::move(settled);
    gate->open();
}

} // namespace

Unpairing::Unpairing(PendingPlays pendingPlays, KrovaApi *client, PlayJournal *playJournal,
    ProgramStore *programStore, Scheduler &clock, QObject *parent)
    : QObject(parent)
    , plays(std::move(pendingPlays))
    , api(client)
    , journal(playJournal)
    , programs(programStore)
    , scheduler(clock)
{ }

Unpairing::~Unpairing() = default;

QCoro::Task<bool> Unpairing::run()
{
    const QPointer<Unpairing> self(this);
    if (plays.flush)
        plays.flush();
    co_await waitForPlays();
    if (!self || !api)
        co_return false;
    try {
        api->clearToken();
    } catch (const std::exception &) {
        // The token is still stored: keep playing, as if nothing had been asked.
        co_return false;
    }
    if (journal)
        journal->clear();
    if (programs)
        programs->clear();
    co_return true;
}

QCoro::Task<> Unpairing::waitForPlays()
{
    if (!plays.settled)
        co_return;
    // The bound holds here whatever the sender does with its own.
    const auto gate = std::make_shared<Gate>();
    const std::unique_ptr<Timer> limit
        = scheduler.singleShot(postWait, [gate = gate.get()] { gate->open(); });
    openWhenDone(gate, plays.settled(postWait));
    if (!gate->isOpen)
        co_await qCoro(gate.get(), &Gate::opened);
}

} // namespace krova

#include "unpairing.moc"
