/*
 * Merges bursts of wakeups and updates: the first sets an atomic flag and posts a call to the
 * item, and later ones are dropped until that call clears the flag.
 */
#include "mpv_callback_relay.h"

#include "mpv_video_item.h"

namespace krova {

MpvCallbackRelay::MpvCallbackRelay(MpvVideoItem *item)
    : item(item)
{ }

void MpvCallbackRelay::detach()
{
    QMutexLocker lock(&mutex);
    item = nullptr;
}

void MpvCallbackRelay::onWakeup(void *self)
{
    auto *relay = static_cast<MpvCallbackRelay *>(self);
    if (!relay->eventsQueued.exchange(true))
        relay->post([relay](MpvVideoItem *item) {
            // Cleared before reading, so a wakeup during handleEvents() queues another read
            // instead of being lost.
            relay->eventsQueued = false;
            item->handleEvents();
        });
}

void MpvCallbackRelay::onUpdate(void *self)
{
    auto *relay = static_cast<MpvCallbackRelay *>(self);
    if (!relay->updateQueued.exchange(true))
        relay->post([relay](MpvVideoItem *item) {
            relay->updateQueued = false;
            item->update();
        });
}

void MpvCallbackRelay::renderContextReady(bool ok)
{
    post([ok](MpvVideoItem *item) { item->renderContextReady(ok); });
}

void MpvCallbackRelay::renderContextGone()
{
    post([](MpvVideoItem *item) { item->renderContextGone(); });
}

void MpvCallbackRelay::frameRendered()
{
    // Never cleared: later frames, even from a new render context, post nothing.
    if (!frameTold.exchange(true))
        post([](MpvVideoItem *item) { item->frameRendered(); });
}

} // namespace krova
