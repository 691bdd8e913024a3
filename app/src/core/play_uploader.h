#pragma once

#include "play_journal.h"
#include "scheduler.h"
#include "screen_service_client.h"

#include <QList>
#include <QObject>
#include <chrono>
#include <memory>
#include <qcoro/qcorotask.h>

namespace krova {

// Takes the play journal to the service: oldest first, a batch of `batchSize`
// events per post, one post after another, and each event only with the device
// token it was recorded under; events of another token are dropped when they
// come first. A flush sends what the journal holds at that moment; while
// started, one runs every `flushPeriod`, and a batch's worth of newly recorded
// events is a flush of its own. A batch that got no answer, or a gateway's
// "try again", stays in the journal for the next flush.
//
// The client, the clock and the journal are borrowed and must outlive the
// uploader. Posts run on after `stop`, so that what a stop flushed can still
// leave; a post that completes after the uploader is gone changes nothing.
// UI thread.
class PlayUploader : public QObject
{
    Q_OBJECT
public:
    static constexpr int batchSize = 25;
    static constexpr std::chrono::milliseconds flushPeriod { 30'000 };

    // Without a client nothing is sent; the events wait in the journal.
    PlayUploader(ScreenServiceClient *service, Scheduler &scheduler, PlayJournal &journal,
        QObject *parent = nullptr);
    ~PlayUploader() override;

    // Flushes every `flushPeriod` from now on.
    void start();
    // Ends the periodic flush, then flushes what the journal holds.
    void stop();
    // Sends what the journal holds now.
    void flush();
    // The journal got one more event.
    void eventRecorded();

    // A batch is on its way to the service.
    [[nodiscard]] bool isPosting() const { return posting; }
    // Completes once no batch is on its way any more, or after `limit`.
    QCoro::Task<> settled(std::chrono::milliseconds limit);

signals:
    // Posting has stopped: the journal holds nothing more to send for now.
    void postingDone();
    void settleWaitOver();

private:
    void postNext();
    QCoro::Task<> postBatch(QList<JournalEntry> batch);

    ScreenServiceClient *service;
    Scheduler &scheduler;
    PlayJournal &journal;
    std::unique_ptr<Timer> flushTimer;
    bool posting = false;
    // Events recorded since the last flush: a batch's worth is a flush of its own.
    int recordedSinceFlush = 0;
    // A flush sends every event up to this one, a batch at a time.
    quint64 flushThrough = 0;
};

} // namespace krova
