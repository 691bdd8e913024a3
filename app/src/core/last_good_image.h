#pragma once

#include "media_source.h"
#include "models.h"
#include "scheduler.h"

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace krova {

class DiskQueue;
class MediaCache;

// The last good copy of an image or rendered image: kept in the media cache
// when a fetched body decodes, and shown instead when a fetch fails because
// the service or the network is down (a transport failure, a 5xx answer, or a
// 2xx answer that Qt ended with an error), when the body does not decode (a
// captive portal's page, say), or meanwhile, when the fetch stays unanswered
// for unansweredWait. Any other failure is the item's. Borrows the cache, the
// clock and the disk queue, each possibly missing (then there is no copy, or
// no waiting for one, or copies are written at once); UI thread.
//
// Copies are written on the disk queue, and only when their bytes changed: a
// rendered image refreshed every few seconds would otherwise wear out a
// card. A changed copy of one key is written at most once per copyInterval,
// the newest bytes winning; each write replaces the file whole.
class LastGoodImage
{
public:
    // Fetches the body; a fetch given `owner` ends, failed, when it goes.
    using Fetch = std::function<QCoro::Task<QByteArray>(QObject *owner)>;

    static constexpr std::chrono::minutes copyInterval { 5 };

    LastGoodImage(MediaCache *cache, Scheduler *scheduler, DiskQueue *disk = nullptr);
    ~LastGoodImage();
    LastGoodImage(const LastGoodImage &) = delete;
    LastGoodImage &operator=(const LastGoodImage &) = delete;

    // One fetch of `item`'s image by `fetch`, as MediaSource::picture tells.
    QCoro::Task<PictureFetch> fetch(
        ProgramItemPtr item, Fetch fetch, QObject *owner, MediaSource::StandIn standIn);

private:
    struct Copies;

    MediaCache *cache;
    Scheduler *scheduler;
    // Shared with the fetches, which may outlive this object.
    std::shared_ptr<Copies> copies;
};

} // namespace krova
