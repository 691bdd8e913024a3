#include "last_good_image.h"

#include "errors.h"
#include "media_cache.h"
#include "picture_decoder.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <memory>
#include <qcoro/qcorofuture.h>

namespace krova {

namespace {

// One fetch, shared with the stand-in that may show meanwhile.
struct Load
{
    bool running = true;
    bool copyShown = false;
};

QCoro::Task<QImage> decodeOffThread(QByteArray bytes)
{
    // A full-screen picture takes tens of milliseconds to decode: off the UI
    // thread, so that a fade or a video on screen does not stutter meanwhile.
    co_return co_await QtConcurrent::run(decodePicture, bytes, MediaSource::maxPictureSide);
}

// Hands `standIn` the decoded last good copy unless the fetch has ended, or
// its owner (when it has one) gone, first.
QCoro::Task<> standInCopy(std::shared_ptr<Load> load, MediaCache *cache, ProgramItemPtr item,
    bool owned, QPointer<QObject> owner, MediaSource::StandIn standIn)
{
    if (!load->running)
        co_return;
    const std::optional<QByteArray> copy = cache->lastImage(*item);
    if (!copy)
        co_return;
    QImage image = co_await decodeOffThread(*copy);
    // The fetch may have answered meanwhile: its picture wins.
    if ((owned && !owner) || !load->running || image.isNull())
        co_return;
    load->copyShown = true;
    standIn(Picture { *copy, std::move(image) });
}

} // namespace

LastGoodImage::LastGoodImage(MediaCache *mediaCache, Scheduler *clock)
    : cache(mediaCache)
    , scheduler(clock)
{ }

QCoro::Task<PictureFetch> LastGoodImage::fetch(
    ProgramItemPtr item, Fetch fetchBody, QObject *owner, MediaSource::StandIn standIn)
{
    using Outcome = PictureFetch::Outcome;
    const QPointer<QObject> alive(owner);
    const bool owned = owner != nullptr;
    const auto load = std::make_shared<Load>();
    // Copies: the fetch may outlive this object.
    MediaCache *const copies = cache;
    std::unique_ptr<Timer> copyTimer;
    if (standIn && copies && scheduler) {
        copyTimer = scheduler->singleShot(
            MediaSource::unansweredWait, [load, copies, item, owned, alive, standIn] {
                standInCopy(load, copies, item, owned, alive, standIn);
            });
    }
    std::optional<QByteArray> body;
    // Without the service or the network, the last good copy is shown.
    bool unreachable = false;
    try {
        body = co_await fetchBody(owner);
    } catch (const NetworkError &) {
        unreachable = true;
    } catch (const MediaStatusError &error) {
        unreachable = error.status() >= 500;
    } catch (...) {
        // Every other failure counts alike here, a rejected token too: views never unpair.
    }
    copyTimer.reset();
    if (owned && !alive) {
        load->running = false;
        co_return PictureFetch {};
    }
    const bool fetched = bool(body);
    if (!body && unreachable && load->copyShown) {
        load->running = false;
        co_return PictureFetch { Outcome::KeepShown, {} };
    }
    if (!body && unreachable && copies)
        body = copies->lastImage(*item);
    if (!body) {
        load->running = false;
        co_return PictureFetch {};
    }
    QImage image = co_await decodeOffThread(*body);
    load->running = false;
    if (owned && !alive)
        co_return PictureFetch {};
    if (fetched && !image.isNull() && copies)
        copies->keepImage(*item, *body);
    // A fresh body that does not decode leaves a copy on show as it is.
    if (load->copyShown && image.isNull())
        co_return PictureFetch { Outcome::KeepShown, {} };
    co_return PictureFetch { Outcome::Show, Picture { std::move(*body), std::move(image) } };
}

} // namespace krova
