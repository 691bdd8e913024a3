#pragma once

#include "mpv_load_queue.h"
#include "picture_watch.h"
#include "proxy_settings.h"
#include "scheduler.h"

#include <QMap>
#include <QQuickFramebufferObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>
#include <qcoro/qcorotask.h>

struct mpv_handle;

namespace krova {

class MpvCallbackRelay;

// One libmpv player and its picture, drawn into the Qt Quick scene through
// mpv's OpenGL render API: fitted inside the item with its aspect ratio kept,
// centred, black wherever the picture does not reach (also before the first
// frame). Always silent; plays each file once; verifies TLS certificates.
//
// Threads and lifetime. The item lives on the GUI thread: every public
// function is called there and every signal is emitted there. Its renderer
// (MpvRenderer) lives on the scene graph's render thread. The item and the
// renderer share only the mpv handle; whichever lets go last terminates the
// player, on its own thread. libmpv and the renderer call back through a relay
// (MpvCallbackRelay) that only posts queued calls to the item, and posts
// nothing once the item is being destroyed: mpv events are read on the GUI
// thread, a new frame becomes update() there.
//
// Drawing. While the item alone makes up the picture — it covers the whole
// window, unturned, unclipped and fully opaque, as a video does between
// cross-fades, and nothing painted lies beneath it — mpv draws straight into
// the window before the rest of the scene (`drawsToWindow`): a full-screen
// picture drawn once instead of twice, which is most of the cost of playing
// with software OpenGL. Otherwise (a fade, a turned screen, a smaller item,
// something painted beneath that the scene would draw over the picture) mpv
// draws into a framebuffer object that the scene shows like any texture. The
// choice is made again on every frame, on the GUI thread after the animations
// have moved, so the first frame of a fade already has the picture in the
// framebuffer object.
class MpvVideoItem : public QQuickFramebufferObject
{
    Q_OBJECT
    Q_PROPERTY(bool completed READ isCompleted NOTIFY completedChanged)
    Q_PROPERTY(bool paused READ isPaused NOTIFY pausedChanged)
    Q_PROPERTY(bool rendering READ isRendering NOTIFY renderingChanged)
    Q_PROPERTY(bool hasFrame READ hasFrame NOTIFY hasFrameChanged)
    Q_PROPERTY(bool drawsToWindow READ drawsToWindow NOTIFY drawsToWindowChanged)
public:
    explicit MpvVideoItem(QQuickItem *parent = nullptr);
    ~MpvVideoItem() override;

    // Replaces what plays by `url`, from its start, sending `headers` with
    // every HTTP request of it. Completes with true once the player has
    // accepted the load, with false when it refused it, when the request
    // cannot be made (an unusable address or header), when the player has
    // shut down or when the item went away first. Loads wait until the item
    // has a render context, since the player cannot start a video without one.
    // With headers, redirects are not followed: the player cannot keep them
    // from going to another host. Network sources may use http and https only.
    QCoro::Task<bool> open(QUrl url, QMap<QString, QString> headers = {});
    // Watches the picture of every load the player accepts from now on, on
    // `scheduler`'s time (see PictureWatch): no moving picture within
    // `firstPicture` of the load, or a picture that stands still for `frozen`
    // while it is neither paused nor at its end, fails the media. Without a
    // scheduler nothing is watched.
    void watchPicture(Scheduler *scheduler, std::chrono::milliseconds firstPicture,
        std::chrono::milliseconds frozen);
    // Pauses playback; nothing here resumes it.
    void pause();
    // 0 to 100; players start at 0.
    void setVolume(int percent);
    // Players start without repeating.
    void setLooping(bool on);

    // True from the moment the current media played to its end until the next open.
    [[nodiscard]] bool isCompleted() const { return completed; }
    [[nodiscard]] bool isPaused() const { return paused; }
    // The render context exists, so loads are issued at once.
    [[nodiscard]] bool isRendering() const { return rendering; }
    // A video frame has been drawn into the item; stays true, and the last
    // frame stays on show after the end of the media.
    [[nodiscard]] bool hasFrame() const { return frameDrawn; }
    // mpv draws straight into the window from the next frame on (see above).
    [[nodiscard]] bool drawsToWindow() const { return straight; }

    // The CA file that network sources are verified against (none: the
    // system's roots); for the loads that follow.
    void setTlsCaFile(const QString &path);
    // The proxies network sources go through, for the loads that follow;
    // without this call, none.
    void setProxies(const ProxySettings &settings) { proxies = settings; }

    // Render thread, with the GUI thread blocked.
    Renderer *createRenderer() const override;

protected:
    QSGNode *updatePaintNode(QSGNode *node, UpdatePaintNodeData *data) override;
    void itemChange(ItemChange change, const ItemChangeData &value) override;

signals:
    // Turns true once when playback reaches the end of the media; false on the next open.
    void completedChanged(bool completed);
    // The media failed to load or to play, or the player stopped working;
    // one notification per failure.
    void errorOccurred(const QString &message);
    // The media itself could not be played: it would not load or decode, or
    // its picture stopped. Emitted just before the matching errorOccurred().
    void mediaFailed();
    void pausedChanged(bool paused);
    void renderingChanged();
    void hasFrameChanged();
    void drawsToWindowChanged();

private:
    friend class MpvCallbackRelay;
    friend class MpvVideoItemTestAccess;

    void handleEvents();
    void handlePropertyChange(const char *name, int format, const void *data);
    void renderContextReady(bool ok);
    void renderContextGone();
    void frameRendered();
    void issue(const MpvLoadQueue::RequestPtr &request);
    void setCompleted(bool value);
    void failMedia(const QString &message);
    void shutDown();
    void watchWindow(QQuickWindow *window);
    void chooseDrawing();
    [[nodiscard]] bool makesUpThePicture() const;
    [[nodiscard]] bool nothingPaintsBeneath() const;

    std::shared_ptr<MpvCallbackRelay> relay;
    std::shared_ptr<mpv_handle> player;
    MpvLoadQueue loads;
    std::unique_ptr<PictureWatch> watch;
    ProxySettings proxies;
    bool completed = false;
    bool paused = false;
    bool rendering = false;
    bool renderFailed = false;
    bool frameDrawn = false;
    // After mpv's shutdown event the handle is only held, never used again.
    bool gone = false;
    bool straight = false;
    QMetaObject::Connection frameWatch;
};

} // namespace krova
