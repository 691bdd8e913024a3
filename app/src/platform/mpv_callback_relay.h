#pragma once

#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <atomic>

namespace krova {

class MpvVideoItem;

// The only thing libmpv's threads and the render thread touch: it turns their
// callbacks into queued calls on the GUI thread, for as long as the item is
// there. The lock makes "post" and "detach" exclusive, so nothing is posted to
// an item whose destructor has begun. Shared by the item and the mpv handle's
// deleter, so it outlives every callback libmpv can still make.
class MpvCallbackRelay
{
public:
    // GUI thread, from the item's constructor.
    explicit MpvCallbackRelay(MpvVideoItem *item);

    // GUI thread, from the item's destructor: nothing is posted afterwards.
    void detach();

    // mpv's threads: events are waiting. One queued read at a time is enough.
    static void onWakeup(void *self);
    // mpv's threads: a new frame is due.
    static void onUpdate(void *self);
    // Render thread: the render context was made, or could not be.
    void renderContextReady(bool ok);
    // Render thread: the render context is gone with the scene graph.
    void renderContextGone();
    // Render thread: a video frame was drawn. Told once.
    void frameRendered();

private:
    // Any thread.
    template <typename Call> void post(Call call)
    {
        QMutexLocker lock(&mutex);
        if (item)
            QMetaObject::invokeMethod(
                item, [item = item, call] { call(item); }, Qt::QueuedConnection);
    }

    QMutex mutex;
    MpvVideoItem *item;
    std::atomic_bool eventsQueued = false;
    std::atomic_bool updateQueued = false;
    std::atomic_bool frameTold = false;
};

} // namespace krova
