#pragma once

#include <QMetaObject>
#include <QQuickFramebufferObject>
#include <QSize>
#include <memory>

struct mpv_handle;
struct mpv_render_context;

class QQuickWindow;

namespace krova {

class MpvCallbackRelay;

// Draws one player's picture on the scene graph's render thread: into the
// item's framebuffer object, or straight into the window's framebuffer while
// the item asks for that, inside the window's external-commands bracket and
// with the GL state reset before and after mpv. It makes the render context
// and frees it again, before it lets go of its share of the mpv handle.
// Render thread only: the scene graph creates, calls and destroys it there.
class MpvRenderer : public QQuickFramebufferObject::Renderer
{
public:
    // Render thread, with the GUI thread blocked (the item's createRenderer()).
    MpvRenderer(std::shared_ptr<mpv_handle> handle, MpvCallbackRelay *relay);
    // Render thread, when the item or the scene graph goes.
    ~MpvRenderer() override;

    // Render thread: the framebuffer object for the item's size.
    QOpenGLFramebufferObject *createFramebufferObject(const QSize &size) override;
    // Render thread, with the GUI thread blocked: takes over the item's choices.
    void synchronize(QQuickFramebufferObject *item) override;
    // Render thread: draws into the framebuffer object, unless drawing straight.
    void render() override;

private:
    // Frees the render context; deleter of its handle.
    struct RenderContextFree
    {
        void operator()(mpv_render_context *context) const;
    };

    // Render thread, when the main pass has begun and cleared the window;
    // the scene follows.
    void drawUnderScene(QQuickWindow *window);
    // Render thread: one frame of mpv into `framebuffer`.
    void draw(int framebuffer, QSize size, bool flip);
    // Render thread, from inside mpv's render context creation.
    static void *procAddress(void *glContext, const char *name);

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

} // namespace krova
