#include "mpv_renderer.h"

#include "mpv_callback_relay.h"
#include "mpv_video_item.h"
#include "wayland_native.h"

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QQuickOpenGLUtils>
#include <QQuickWindow>
#include <mpv/render_gl.h>
#include <vector>

namespace krova {

void MpvRenderer::RenderContextFree::operator()(mpv_render_context *context) const
{
    mpv_render_context_free(context);
}

MpvRenderer::MpvRenderer(std::shared_ptr<mpv_handle> handle, MpvCallbackRelay *relay)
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
        // And through the Wayland display in a Wayland session.
        if (wl_display *wayland = qtWaylandDisplay())
            params.push_back({ MPV_RENDER_PARAM_WL_DISPLAY, wayland });
        params.push_back({ MPV_RENDER_PARAM_INVALID, nullptr });
        mpv_render_context *created = nullptr;
        if (mpv_render_context_create(&created, player.get(), params.data()) >= 0)
            context.reset(created);
    }
    if (context)
        mpv_render_context_set_update_callback(context.get(), &MpvCallbackRelay::onUpdate, relay);
    relay->renderContextReady(bool(context));
}

MpvRenderer::~MpvRenderer()
{
    QObject::disconnect(underlay);
    if (context)
        relay->renderContextGone();
}

QOpenGLFramebufferObject *MpvRenderer::createFramebufferObject(const QSize &size)
{
    return new QOpenGLFramebufferObject(size);
}

void MpvRenderer::synchronize(QQuickFramebufferObject *item)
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

void MpvRenderer::render()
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

void MpvRenderer::drawUnderScene(QQuickWindow *window)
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

void MpvRenderer::draw(int framebuffer, QSize size, bool flip)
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
    if (mpv_render_context_render(context.get(), params) >= 0 && (flags & MPV_RENDER_UPDATE_FRAME))
        relay->frameRendered();
}

void *MpvRenderer::procAddress(void *glContext, const char *name)
{
    return reinterpret_cast<void *>(
        static_cast<QOpenGLContext *>(glContext)->getProcAddress(QByteArray(name)));
}

} // namespace krova
