#pragma once

#include "media_source.h"
#include "models.h"
#include "scheduler.h"

#include <QObject>
#include <functional>
#include <qcoro/qcorotask.h>

namespace krova {

class MediaCache;

// The last good copy of an image or rendered image: kept in the media cache
// when a fetched body decodes, and shown instead when a fetch fails because
// the service or the network is down (a transport failure or a 5xx answer),
// or meanwhile, when the fetch stays unanswered for unansweredWait. Any other
// failure is the item's. Borrows the cache and the clock, either possibly
// missing (then there is no copy, or no waiting for one); UI thread.
class LastGoodImage
{
public:
    // Fetches the body; a fetch given `owner` ends, failed, when it goes.
    using Fetch = std::function<QCoro::Task<QByteArray>(QObject *owner)>;

    LastGoodImage(MediaCache *cache, Scheduler *scheduler);

    // One fetch of `item`'s image by `fetch`, as MediaSource::picture tells.
    QCoro::Task<PictureFetch> fetch(
        ProgramItemPtr item, Fetch fetch, QObject *owner, MediaSource::StandIn standIn);

private:
    MediaCache *cache;
    Scheduler *scheduler;
};

} // namespace krova
