#include "mpv_video_item.h"

#include "mpv_player.h"

#include <QFile>
#include <QGuiApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QPointer>
#include <QQuickOpenGLUtils>
#include <QQuickWindow>
#include <QSGSimpleTextureNode>
#include <atomic>
#include <mpv/client.h>
#include <mpv/render_gl.h>
#include <qcoro/qcorosignal.h>
#include <vector>

namespace krova {

// One load waiting to be issued, or issued and waiting for the player's answer.
// Shared with the coroutine that waits for it, so it outlives the item if need be.
class MpvOpenRequest : public QObject
{
    Q_OBJECT
public:
    MpvOpenRequest(QUrl url, QMap<QString, QString> headers)
        : url(std::move(url))
        , headers(std::move(headers))
    { }

    void finish(bool accepted)
    {
        if (done)
            return;
        done = true;
        ok = accepted;
        emit finished();
    }

    const QUrl url;
    const QMap<QString, QString> headers;
    bool done = false;
    bool ok = false;

signals:
    void finished();
};

// The only thing libmpv's threads and the render thread touch: it turns their
// callbacks into queued calls on the GUI thread, for as long as the item is
// there. The lock makes "post" and "detach" exclusive, so nothing is posted to
// an item whose destructor has begun.
class MpvCallbackRelay
{
public:
    explicit MpvCallbackRelay(MpvVideoItem *item)
        : item(item)
    { }

    void detach()
    {
        QMutexLocker lock(&mutex);
        item = nullptr;
    }

    // mpv's threads: events are waiting. One queued read at a time is enough.
    static void onWakeup(void *self)
    {
        auto *relay = static_cast<MpvCallbackRelay *>(self);
        if (!relay->eventsQueued.exchange(true))
            relay->post([relay](MpvVideoItem *item) {
                relay->eventsQueued = false;
                item->handleEvents();
            });
    }

    // mpv's threads: a new frame is due.
    static void onUpdate(void *self)
    {
        auto *relay = static_cast<MpvCallbackRelay *>(self);
        if (!relay->updateQueued.exchange(true))
            relay->post([relay](MpvVideoItem *item) {
                relay->updateQueued = false;
                item->update();
            });
    }

    // Render thread: the render context was made, or could not be.
    void renderContextReady(bool ok)
    {
        post([ok](MpvVideoItem *item) { item->renderContextReady(ok); });
    }

    // Render thread: the render context is gone with the scene graph.
    void renderContextGone()
    {
        post([](MpvVideoItem *item) { item->renderContextGone(); });
    }

    // Render thread: a video frame was drawn. Told once.
    void frameRendered()
    {
        if (!frameTold.exchange(true))
            post([](MpvVideoItem *item) { item->frameRendered(); });
    }

private:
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

namespace {

using RequestPtr = std::shared_ptr<MpvOpenRequest>;

// Reply ids of the loads; other async requests use 0 and their replies are ignored.
constexpr quint64 noReply = 0;

struct RenderContextFree
{
    void operator()(mpv_render_context *context) const { mpv_render_context_free(context); }
};

QCoro::Task<bool> waitFor(RequestPtr request)
{
    if (!request->done)
        co_await qCoro(request.get(), &MpvOpenRequest::finished);
    co_return request->ok;
}

// Draws the player, on the render thread: into the item's framebuffer, or
// straight into the window's while the item asks for that.
class MpvRenderer : public QQuickFramebufferObject::Renderer
{
public:
    MpvRenderer(std::shared_ptr<mpv_handle> handle, MpvCallbackRelay *relay)
        : player(std::move(handle))
        , relay(relay)
    {
        QOpenGLContext *gl = QOpenGLContext::currentContext();
        if (player && gl) {
            mpv_opengl_init_params glInit { &MpvRenderer::procAddress, gl };
            const char *api = MPV_RENDER_API_TYPE_OPENGL;
            std::vector<mpv_render_param> params {
                { MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(api) },
                { MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &glInit },
            };
#if QT_CONFIG(xcb)
            // Hardware decoders hand their frames over through the X display.
            if (auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
                params.push_back({ MPV_RENDER_PARAM_X11_DISPLAY, x11->display() });
#endif
            params.push_back({ MPV_RENDER_PARAM_INVALID, nullptr });
            mpv_render_context *created = nullptr;
            if (mpv_render_context_create(&created, player.get(), params.data()) >= 0)
                context.reset(created);
        }
        if (context)
            mpv_render_context_set_update_callback(
                context.get(), &MpvCallbackRelay::onUpdate, relay);
        relay->renderContextReady(bool(context));
    }

    ~MpvRenderer() override
    {
        QObject::disconnect(underlay);
        if (context)
            relay->renderContextGone();
    }

    QOpenGLFramebufferObject *createFramebufferObject(const QSize &size) override
    {
        return new QOpenGLFramebufferObject(size);
    }

    // The GUI thread is blocked meanwhile.
    void synchronize(QQuickFramebufferObject *item) override
    {
        const auto *video = static_cast<MpvVideoItem *>(item);
        QQuickWindow *window = item->window();
        // Only ever true with a window.
        straight = video->drawsToWindow();
        if (window) {
            const qreal ratio = window->effectiveDevicePixelRatio();
            windowPixels = QSize(qRound(window->width() * ratio), qRound(window->height() * ratio));
        }
        if (window != underlayWindow) {
            QObject::disconnect(underlay);
            underlayWindow = window;
            if (window)
                underlay = QObject::connect(
                    window, &QQuickWindow::beforeRenderPassRecording, window,
                    [this, window] { drawUnderScene(window); }, Qt::DirectConnection);
        }
    }

    void render() override
    {
        // Straight into the window instead: the framebuffer object is not on show.
        if (straight)
            return;
        QOpenGLFramebufferObject *target = framebufferObject();
        QOpenGLFunctions *gl = QOpenGLContext::currentContext()->functions();
        // Black until the first frame, and wherever mpv draws nothing.
        gl->glClearColor(0, 0, 0, 1);
        gl->glClear(GL_COLOR_BUFFER_BIT);
        if (target)
            draw(int(target->handle()), target->size(), false);
        QQuickOpenGLUtils::resetOpenGLState();
    }

private:
    // The main pass has begun and cleared the window; the scene follows.
    void drawUnderScene(QQuickWindow *window)
    {
        if (!straight || !context)
            return;
        window->beginExternalCommands();
        QOpenGLFunctions *gl = QOpenGLContext::currentContext()->functions();
        GLint bound = 0;
        gl->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
        // Defaults on the window's framebuffer, before and after mpv: whatever
        // the frame did so far (a layer's pass, a grab's scissor, a pipeline's
        // colour mask) must not reach mpv, nor mpv's state the scene.
        const auto defaultsOnTarget = [gl, bound] {
            QQuickOpenGLUtils::resetOpenGLState();
            gl->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(bound));
        };
        defaultsOnTarget();
        // The window's framebuffer has its origin at the bottom.
        draw(bound, windowPixels, true);
        defaultsOnTarget();
        window->endExternalCommands();
    }

    void draw(int framebuffer, QSize size, bool flip)
    {
        if (!context)
            return;
        const uint64_t flags = mpv_render_context_update(context.get());
        mpv_opengl_fbo fbo { framebuffer, size.width(), size.height(), 0 };
        int flipY = flip ? 1 : 0;
        mpv_render_param params[] = {
            { MPV_RENDER_PARAM_OPENGL_FBO, &fbo },
            { MPV_RENDER_PARAM_FLIP_Y, &flipY },
            { MPV_RENDER_PARAM_INVALID, nullptr },
        };
        if (mpv_render_context_render(context.get(), params) >= 0
            && (flags & MPV_RENDER_UPDATE_FRAME))
            relay->frameRendered();
    }

    static void *procAddress(void *glContext, const char *name)
    {
        return reinterpret_cast<void *>(
            static_cast<QOpenGLContext *>(glContext)->getProcAddress(QByteArray(name)));
    }

    // Declared first, destroyed last: the render context goes before the
    // handle, whose deleter keeps the relay alive.
    std::shared_ptr<mpv_handle> player;
    MpvCallbackRelay *relay;
    std::unique_ptr<mpv_render_context, RenderContextFree> context;
    // Render-thread copies of what the item decided at the last synchronisation.
    bool straight = false;
    QSize windowPixels;
    QQuickWindow *underlayWindow = nullptr;
    QMetaObject::Connection underlay;
};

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
        mpv_command_async(player.get(), noReply, stop);
    }
    // Waiters resume through the event loop, holding their own request.
    for (const RequestPtr &request : std::as_const(waitingOpens))
        request->finish(false);
    for (const RequestPtr &request : std::as_const(issuedOpens))
        request->finish(false);
}

QQuickFramebufferObject::Renderer *MpvVideoItem::createRenderer() const
{
    // The GUI thread is blocked while this runs on the render thread.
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
            mapToScene(QPointF(width(), height())), QPointF(shownIn->width(), shownIn->height()));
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
        waitingOpens.append(request);
    return waitFor(request);
}

void MpvVideoItem::issue(const RequestPtr &request)
{
    const bool withHeaders = !request->headers.isEmpty();
    // A network source reaches the web and nothing else, also through its
    // redirects; local files do not go through these protocols at all.
    QList<std::pair<QByteArray, QByteArray>> streamOptions {
        { "protocol_whitelist", "http,https,tcp,tls,httpproxy" },
    };
    // ffmpeg would send the headers on to wherever a redirect points.
    if (withHeaders)
        streamOptions.emplaceBack("max_redirects", "0");
    // Always given, so that ffmpeg never falls back to its own reading of the
    // environment (http_proxy alone, for https too): the player's choice or
    // none. https is tunnelled with CONNECT.
    if (!request->url.isLocalFile()) {
        const std::optional<QUrl> proxy = proxies.proxyFor(request->url);
        streamOptions.emplaceBack("http_proxy",
            proxy ? proxy->toEncoded(QUrl::RemovePath | QUrl::StripTrailingSlash) : QByteArray());
    }
    if (setStringList(player.get(), "http-header-fields", *headerLines(request->headers)) < 0
        || setKeyValues(player.get(), "stream-lavf-o", streamOptions) < 0) {
        request->finish(false);
        return;
    }

    const QByteArray address = request->url.isLocalFile()
        ? QFile::encodeName(request->url.toLocalFile())
        : request->url.toEncoded();
    const char *load[] = { "loadfile", address.constData(), "replace", nullptr };
    const quint64 id = ++lastRequestId;
    if (mpv_command_async(player.get(), id, load) < 0) {
        request->finish(false);
        return;
    }
    issuedOpens.insert(id, request);
    setCompleted(false);
}

void MpvVideoItem::watchPicture(
    Scheduler *scheduler, std::chrono::milliseconds firstPicture, std::chrono::milliseconds frozen)
{
    watchClock = scheduler;
    firstPictureLimit = firstPicture;
    frozenLimit = frozen;
    if (!scheduler)
        stopWatching();
}

void MpvVideoItem::pause()
{
    if (!player || gone)
        return;
    int yes = 1;
    mpv_set_property_async(player.get(), noReply, "pause", MPV_FORMAT_FLAG, &yes);
}

void MpvVideoItem::setVolume(int percent)
{
    if (!player || gone)
        return;
    double volume = qBound(0, percent, 100);
    mpv_set_property_async(player.get(), noReply, "volume", MPV_FORMAT_DOUBLE, &volume);
}

void MpvVideoItem::setLooping(bool on)
{
    if (!player || gone)
        return;
    const char *value = on ? "inf" : "no";
    mpv_set_property_async(player.get(), noReply, "loop-file", MPV_FORMAT_STRING, &value);
}

void MpvVideoItem::renderContextReady(bool ok)
{
    if (!ok) {
        renderFailed = true;
        const QList<RequestPtr> failed = std::exchange(waitingOpens, {});
        for (const RequestPtr &request : failed)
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
    const QList<RequestPtr> waiting = std::exchange(waitingOpens, {});
    for (const RequestPtr &request : waiting) {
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
    if (completed)
        stopWatching();
    emit completedChanged(completed);
}

void MpvVideoItem::failMedia(const QString &message)
{
    stopWatching();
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
    stopWatching();
    const QList<RequestPtr> waiting = std::exchange(waitingOpens, {});
    const QList<RequestPtr> issued = std::exchange(issuedOpens, {}).values();
    for (const RequestPtr &request : waiting + issued)
        request->finish(false);
    emit errorOccurred(QStringLiteral("the video player shut down"));
}

void MpvVideoItem::startWatching()
{
    if (!watchClock)
        return;
    watching = true;
    moving = false;
    lastMove = watchClock->now();
    armWatchdog(firstPictureLimit);
}

void MpvVideoItem::stopWatching()
{
    watching = false;
    watchdog.reset();
}

void MpvVideoItem::armWatchdog(std::chrono::milliseconds delay)
{
    watchdog = watchClock->singleShot(delay, [this] { checkPicture(); });
}

// One timer at a time, set for the moment the limit would run out if
// nothing moved meanwhile: no timer per frame.
void MpvVideoItem::checkPicture()
{
    if (!watching || completed)
        return;
    const std::chrono::milliseconds limit = moving ? frozenLimit : firstPictureLimit;
    if (paused) {
        armWatchdog(limit);
        return;
    }
    const auto still
        = std::chrono::duration_cast<std::chrono::milliseconds>(watchClock->now() - lastMove);
    if (still < limit) {
        armWatchdog(limit - still);
        return;
    }
    failMedia(moving ? QStringLiteral("the picture stopped")
                     : QStringLiteral("no picture after the load"));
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
            if (const RequestPtr request = issuedOpens.take(event->reply_userdata)) {
                const bool accepted = event->error >= 0;
                if (accepted)
                    startWatching();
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
            if (qstrcmp(property->name, "time-pos") == 0) {
                if (property->format == MPV_FORMAT_DOUBLE && watching) {
                    moving = true;
                    lastMove = watchClock->now();
                }
                break;
            }
            if (property->format != MPV_FORMAT_FLAG)
                break;
            // With keep-open the end of the media is this, not an end-file event.
            if (qstrcmp(property->name, "eof-reached") == 0
                && *static_cast<const int *>(property->data) != 0 && issuedOpens.isEmpty())
                setCompleted(true);
            if (qstrcmp(property->name, "pause") == 0) {
                const bool value = *static_cast<const int *>(property->data) != 0;
                if (value != paused) {
                    paused = value;
                    // The time spent paused is no standstill of the picture.
                    if (!paused && watching)
                        lastMove = watchClock->now();
                    emit pausedChanged(paused);
                }
            }
            break;
        }
        default:
            break;
        }
    }
}

} // namespace krova

#include "mpv_video_item.moc"
