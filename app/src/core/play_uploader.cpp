/*
 * Sends journal entries to the service in batches, one post at a time. A flush marks the newest
 * number in the journal and, when no post is running, starts a chain: postNext picks a batch,
 * postBatch awaits the answer, retires the batch and calls postNext again. postingDone is emitted
 * when nothing up to the mark is left to send or when a post did not get through.
 */
#include "play_uploader.h"

#include <QPointer>
#include <algorithm>
#include <qcoro/qcorosignal.h>

namespace krova {

PlayUploader::PlayUploader(
    ScreenServiceClient *client, Scheduler &timers, PlayJournal &playJournal, QObject *parent)
    : QObject(parent)
    , service(client)
    , scheduler(timers)
    , journal(playJournal)
{ }

PlayUploader::~PlayUploader() = default;

void PlayUploader::start()
{
    flushTimer = scheduler.periodic(flushPeriod, [this] { flush(); });
}

void PlayUploader::stop()
{
    flushTimer.reset();
    flush();
}

void PlayUploader::eventRecorded()
{
    if (++recordedSinceFlush >= batchSize)
        flush();
}

void PlayUploader::flush()
{
    recordedSinceFlush = 0;
    if (journal.isEmpty())
        return;
    // A flush during a post only raises the mark, and the running chain picks up the new events.
    // With 60 events held, one flush posts 25, 25 and 10; an event recorded meanwhile has a higher
    // number and waits for the next flush.
    flushThrough = std::max(flushThrough, journal.newestSeq());
    if (!posting)
        postNext();
}

QCoro::Task<> PlayUploader::settled(std::chrono::milliseconds limit)
{
    if (!posting)
        co_return;
    const QPointer<PlayUploader> self(this);
    const std::unique_ptr<Timer> bound = scheduler.singleShot(limit, [self] {
        if (self)
            emit self->settleWaitOver();
    });
    const QMetaObject::Connection done
        = connect(this, &PlayUploader::postingDone, this, &PlayUploader::settleWaitOver);
    co_await qCoro(this, &PlayUploader::settleWaitOver);
    disconnect(done);
}

void PlayUploader::postNext()
{
    // Without a token nothing can be sent; the events wait, bound to theirs.
    if (!service || !service->isPaired())
        return;
    const QByteArray tag = service->tokenTag();
    QList<JournalEntry> batch;
    while (batch.isEmpty() && !journal.isEmpty()) {
        const QList<JournalEntry> oldest = journal.oldest(batchSize);
        // Events of another token never go out with this one.
        qsizetype mine = 0;
        while (mine < oldest.size() && oldest[mine].tokenTag != tag)
            ++mine;
        // Entries of another token at the front are retired unsent and the journal is read again,
        // so 25 foreign ones in a row do not end the search.
        if (mine > 0) {
            journal.removeThrough(oldest[mine - 1].seq);
            continue;
        }
        for (const JournalEntry &entry : oldest) {
            if (entry.tokenTag != tag || entry.seq > flushThrough)
                break;
            batch.append(entry);
        }
        break;
    }
    if (batch.isEmpty()) {
        emit postingDone();
        return;
    }
    postBatch(std::move(batch));
}

// Any answer but a gateway's "try again" means the service has seen the batch.
QCoro::Task<> PlayUploader::postBatch(QList<JournalEntry> batch)
{
    QList<PlayEvent> events;
    for (const JournalEntry &entry : std::as_const(batch))
        events.append(entry.event);
    QPointer<PlayUploader> self(this);
    posting = true;
    const bool ended = co_await service->postPlays(std::move(events));
    if (!self)
        co_return;
    posting = false;
    if (!ended) {
        emit postingDone();
        co_return;
    }
    // Retiring by number rather than by count stays right when a full journal has dropped some of
    // these events during the post.
    journal.removeThrough(batch.last().seq);
    postNext();
}

} // namespace krova
