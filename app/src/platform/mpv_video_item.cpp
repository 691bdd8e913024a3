#include "mpv_video_item.h"

#include "mpv_callback_relay.h"
#include "mpv_open_request.h"
#include "mpv_player.h"
#include "mpv_renderer.h"

#include <QFile>
#include <QPointer>
#include <QQuickWindow>
#include <QSGSimpleTextureNode>
#include <algorithm>
#include <mpv/client.h>

namespace krova {

namespace {

using RequestPtr = MpvLoadQueue::RequestPtr;

// Whether `item` or anything in it paints inside `area` of the scene; an item
// that is hidden or fully transparent paints nothing, nor does anything in it.
bool paintsIn(const QQuickItem *item, const QRectF &area)
{
    if (!item->isVisible() || item->opacity() <= 0)
        return false;
    if (item->flags().testFlag(QQuickItem::ItemHasContents)
        && item->mapRectToScene(item->boundingRect()).intersects(area))
        return true;
    const QList<QQuickItem *> children = item->childItems();
    return std::any_of(children.cbegin(), children.cend(),
        [&area](const QQuickItem *child) { return paintsIn(child, area); });
}

// A parent's children in the order the scene paints them: by z, ties in
// stacking order.
QList<QQuickItem *> inPaintOrder(const QQuickItem *parent)
{
    QList<QQuickItem *> children = parent->childItems();
    std::stable_sort(children.begin(), children.end(),
        [](const QQuickItem *a, const QQuickItem *b) { return a->z() < b->z(); });
    return children;
}

} // namespace

MpvVideoItem::MpvVideoItem(QQuickItem *parent)
    : QQuickFramebufferObject(parent)
    , relay(std::make_shared<MpvCallbackRelay>(this))
    , player(createMpvPlayer(&MpvCallbackRelay::onWakeup, relay.get(), relay))
{ }

MpvVideoItem::~MpvVideoItem()
{
    relay->detach();
    if (player) {
        // The renderer may keep the player a moment longer: stop it now.
        const char *stop[] = { "stop", nullptr };
        mpv_command_async(player.get(), MpvLoadQueue::noReply, stop);
    }
    loads.refuseAll();
}

QQuickFramebufferObject::Renderer *MpvVideoItem::createRenderer() const
{
    return new MpvRenderer(player, relay.get());
}

QSGNode *MpvVideoItem::updatePaintNode(QSGNode *node, UpdatePaintNodeData *data)
{
    QSGNode *result = QQuickFramebufferObject::updatePaintNode(node, data);
    // Kept, with its renderer and framebuffer object, for the next fade; it
    // just covers nothing while mpv draws into the window.
    if (straight && result)
        static_cast<QSGSimpleTextureNode *>(result)->setRect(QRectF());
    return result;
}

void MpvVideoItem::itemChange(ItemChange change, const ItemChangeData &value)
{
    if (change == ItemSceneChange)
        watchWindow(value.window);
    QQuickFramebufferObject::itemChange(change, value);
}

void MpvVideoItem::watchWindow(QQuickWindow *window)
{
    QObject::disconnect(frameWatch);
    if (window)
        frameWatch
            = connect(window, &QQuickWindow::afterAnimating, this, &MpvVideoItem::chooseDrawing);
    chooseDrawing();
}

// Runs before every frame's synchronisation, after the animations (a fade's
// opacity) have moved; a change of mind makes this frame synchronise the item.
void MpvVideoItem::chooseDrawing()
{
    const bool wanted = makesUpThePicture();
    if (wanted == straight)
        return;
    straight = wanted;
    update();
    emit drawsToWindowChanged();
}

bool MpvVideoItem::makesUpThePicture() const
{
    const QQuickWindow *shownIn = window();
    if (!shownIn || !isVisible() || !rendering
        || shownIn->rendererInterface()->graphicsApi() != QSGRendererInterface::OpenGL)
        return false;
    for (const QQuickItem *item = this; item; item = item->parentItem()) {
        if (item->opacity() < 1.0 || (item->clip() && item != this))
            return false;
    }
    // Both corners on the window's: unturned, unmirrored, covering it exactly.
    const auto near = [](QPointF a, QPointF b) {
        return qAbs(a.x() - b.x()) < 0.5 && qAbs(a.y() - b.y()) < 0.5;
    };
    return near(mapToScene(QPointF(0, 0)), QPointF(0, 0))
        && near(
            mapToScene(QPointF(width(), height())), QPointF(shownIn->width(), shownIn->height()))
        && nothingPaintsBeneath();
}

// The scene draws over a picture drawn straight into the window whatever it
// paints before the item: its ancestors' own content, what the ancestors hold
// before the item in paint order, the item's children placed below it. Only
// those are walked; what comes after the item covers it in both modes alike.
bool MpvVideoItem::nothingPaintsBeneath() const
{
    const QRectF area(QPointF(0, 0), window()->size());
    const QList<QQuickItem *> own = childItems();
    if (std::any_of(own.cbegin(), own.cend(),
            [&area](const QQuickItem *child) { return child->z() < 0 && paintsIn(child, area); }))
        return false;
    for (const QQuickItem *item = this; const QQuickItem *parent = item->parentItem();
         item = parent) {
        // A parent paints its own content after its children below zero,
        // before the others.
        if (item->z() >= 0 && parent->flags().testFlag(ItemHasContents))
            return false;
        for (const QQuickItem *sibling : inPaintOrder(parent)) {
            if (sibling == item)
                break;
            if (paintsIn(sibling, area))
                return false;
        }
    }
    return true;
}

void MpvVideoItem::setTlsCaFile(const QString &path)
{
    // The bundle holds the system roots too; a failure leaves those alone trusted.
    if (player && !gone)
        mpv_set_property_string(player.get(), "tls-ca-file", QFile::encodeName(path).constData());
}

QCoro::Task<bool> MpvVideoItem::open(QUrl url, QMap<QString, QString> headers)
{
    auto request = std::make_shared<MpvOpenRequest>(std::move(url), std::move(headers));
    if (!player || gone || !request->url.isValid() || request->url.isEmpty()
        || !headerLines(request->headers))
        request->finish(false);
    else if (rendering)
        issue(request);
    else if (renderFailed)
        request->finish(false);
    else
        loads.hold(request);
    return MpvOpenRequest::answer(request);
}

void MpvVideoItem::issue(const RequestPtr &request)
{
    if (loads.issue(player.get(), request, proxies))
        setCompleted(false);
}

void MpvVideoItem::watchPicture(
    Scheduler *scheduler, std::chrono::milliseconds firstPicture, std::chrono::milliseconds frozen)
{
    if (!scheduler) {
        watch.reset();
        return;
    }
    watch = std::make_unique<PictureWatch>(
        *scheduler, firstPicture, frozen, [this](PictureWatch::Failure failure) {
            failMedia(failure == PictureWatch::Failure::PictureStopped
                    ? QStringLiteral("the picture stopped")
                    : QStringLiteral("no picture after the load"));
        });
    watch->setPaused(paused);
}

void MpvVideoItem::pause()
{
    if (!player || gone)
        return;
    int yes = 1;
    mpv_set_property_async(player.get(), MpvLoadQueue::noReply, "pause", MPV_FORMAT_FLAG, &yes);
}

void MpvVideoItem::setVolume(int percent)
{
    if (!player || gone)
        return;
    double volume = qBound(0, percent, 100);
    mpv_set_property_async(
        player.get(), MpvLoadQueue::noReply, "volume", MPV_FORMAT_DOUBLE, &volume);
}

void MpvVideoItem::setLooping(bool on)
{
    if (!player || gone)
        return;
    const char *value = on ? "inf" : "no";
    mpv_set_property_async(
        player.get(), MpvLoadQueue::noReply, "loop-file", MPV_FORMAT_STRING, &value);
}

void MpvVideoItem::renderContextReady(bool ok)
{
    if (!ok) {
        renderFailed = true;
        for (const RequestPtr &request : loads.takeHeld())
            request->finish(false);
        emit errorOccurred(QStringLiteral("no video output"));
        return;
    }
    renderFailed = false;
    if (!rendering) {
        rendering = true;
        emit renderingChanged();
    }
    const QPointer<MpvVideoItem> alive(this);
    for (const RequestPtr &request : loads.takeHeld()) {
        if (alive)
            issue(request);
        else
            request->finish(false);
    }
}

void MpvVideoItem::renderContextGone()
{
    if (!rendering)
        return;
    rendering = false;
    emit renderingChanged();
}

void MpvVideoItem::frameRendered()
{
    if (frameDrawn)
        return;
    frameDrawn = true;
    emit hasFrameChanged();
}

void MpvVideoItem::setCompleted(bool value)
{
    if (completed == value)
        return;
    completed = value;
    if (completed && watch)
        watch->stop();
    emit completedChanged(completed);
}

void MpvVideoItem::failMedia(const QString &message)
{
    if (watch)
        watch->stop();
    const QPointer<MpvVideoItem> alive(this);
    emit mediaFailed();
    if (alive)
        emit errorOccurred(message);
}

// libmpv is going away under us (a "quit" from somewhere, a fatal error):
// nothing more will play, so the item fails once and leaves the handle alone,
// apart from letting go of it.
void MpvVideoItem::shutDown()
{
    gone = true;
    if (watch)
        watch->stop();
    loads.refuseAll();
    emit errorOccurred(QStringLiteral("the video player shut down"));
}

void MpvVideoItem::handleEvents()
{
    // A listener may destroy the item; stop reading then.
    const QPointer<MpvVideoItem> alive(this);
    while (alive && player && !gone) {
        const mpv_event *event = mpv_wait_event(player.get(), 0);
        if (event->event_id == MPV_EVENT_NONE)
            break;
        switch (event->event_id) {
        case MPV_EVENT_SHUTDOWN:
            shutDown();
            break;
        case MPV_EVENT_COMMAND_REPLY:
            if (const RequestPtr request = loads.takeAnswered(event->reply_userdata)) {
                const bool accepted = event->error >= 0;
                if (accepted && watch)
                    watch->loadAccepted();
                request->finish(accepted);
            }
            break;
        case MPV_EVENT_END_FILE: {
            const auto *ended = static_cast<const mpv_event_end_file *>(event->data);
            if (ended->reason == MPV_END_FILE_REASON_EOF)
                setCompleted(true);
            else if (ended->reason == MPV_END_FILE_REASON_ERROR)
                failMedia(QString::fromUtf8(mpv_error_string(ended->error)));
            break;
        }
        case MPV_EVENT_PROPERTY_CHANGE: {
            const auto *property = static_cast<const mpv_event_property *>(event->data);
            handlePropertyChange(property->name, property->format, property->data);
            break;
        }
        default:
            break;
        }
    }
}

void MpvVideoItem::handlePropertyChange(const char *name, int format, const void *data)
{
    if (qstrcmp(name, "time-pos") == 0) {
        if (format == MPV_FORMAT_DOUBLE && watch)
            watch->positionMoved();
        return;
    }
    if (format != MPV_FORMAT_FLAG)
        return;
    const bool value = *static_cast<const int *>(data) != 0;
    // With keep-open the end of the media is this, not an end-file event.
    if (qstrcmp(name, "eof-reached") == 0 && value && !loads.hasIssued())
        setCompleted(true);
    if (qstrcmp(name, "pause") == 0 && value != paused) {
        paused = value;
        if (watch)
            watch->setPaused(paused);
        emit pausedChanged(paused);
    }
}

} // namespace krova
