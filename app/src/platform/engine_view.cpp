#include "engine_view.h"

#include "hardware_decoding.h"
#include "mpv_player.h"
#include "video_component.h"

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <iostream>

namespace krova {

namespace {

// The current context's version, renderer and window-system binding, as
// "OpenGL ES 3.2 Mesa 22.3.6 on llvmpipe (...) through EGL".
QString describeCurrentGl()
{
    QOpenGLContext *context = QOpenGLContext::currentContext();
    if (!context)
        return QStringLiteral("no OpenGL context");
    QOpenGLFunctions *gl = context->functions();
    const auto text = [gl](GLenum name) {
        const auto *value = reinterpret_cast<const char *>(gl->glGetString(name));
        return value ? QString::fromUtf8(value) : QStringLiteral("?");
    };
    QString version = text(GL_VERSION);
    if (!version.startsWith(QLatin1String("OpenGL")))
        version.prepend(QLatin1String("OpenGL "));
    QString binding;
#if QT_CONFIG(egl)
    if (context->nativeInterface<QNativeInterface::QEGLContext>())
        binding = QStringLiteral(" through EGL");
#endif
#if QT_CONFIG(xcb_glx_plugin)
    if (context->nativeInterface<QNativeInterface::QGLXContext>())
        binding = QStringLiteral(" through GLX");
#endif
    return version + QStringLiteral(" on ") + text(GL_RENDERER) + binding;
}

} // namespace

EngineView::EngineView(Options viewOptions, QObject *parent)
    : QObject(parent)
    , options(std::move(viewOptions))
    , output(options.out ? options.out : &std::cout)
    , content(std::make_unique<QQuickItem>())
{
    if (!options.initializeVideo)
        options.initializeVideo = &VideoComponent::check;
    QMetaObject::invokeMethod(this, &EngineView::start, Qt::QueuedConnection);
}

EngineView::~EngineView() = default;

PluginRegistrar *EngineView::registrarForPlugin(const QString &key)
{
    return plugins.registrarForPlugin(key);
}

QStringList EngineView::registeredPlugins() const
{
    return plugins.registeredPlugins();
}

QObject *EngineView::publishedService(const QString &key) const
{
    return plugins.publishedService(key);
}

void EngineView::installIn(QQuickWindow *window)
{
    hostWindow = window;
    content->setParentItem(window->contentItem());
    connect(window, &QWindow::widthChanged, this, &EngineView::layoutContent);
    connect(window, &QWindow::heightChanged, this, &EngineView::layoutContent);
    // Without OpenGL Qt Quick falls back to its software renderer, where video
    // draws nothing: a screen that looks alive and never plays. Ends start-up.
    connect(window, &QQuickWindow::sceneGraphError, this,
        [this](QQuickWindow::SceneGraphError, const QString &message) {
            fail(QStringLiteral("the window cannot draw: ") + message);
        });
    // On the render thread, where the context is current and can be asked
    // what it is; the answer is looked at on this thread.
    connect(
        window, &QQuickWindow::sceneGraphInitialized, this,
        [this] {
            QMetaObject::invokeMethod(
                this, [this, gl = describeCurrentGl()] { checkGraphics(gl); },
                Qt::QueuedConnection);
        },
        Qt::DirectConnection);
    layoutContent();
}

void EngineView::checkGraphics(const QString &gl)
{
    if (!hostWindow)
        return;
    const QSGRendererInterface *renderer = hostWindow->rendererInterface();
    const auto api = renderer ? renderer->graphicsApi() : QSGRendererInterface::Unknown;
    if (api != QSGRendererInterface::OpenGL) {
        fail(QStringLiteral("the window draws without OpenGL (graphics API %1), so video "
                            "cannot be shown")
                 .arg(int(api)));
        return;
    }
    // One line that says what ran, for reports from the field.
    *output << "krova_player: windowing " << QGuiApplication::platformName().toStdString() << ", "
            << gl.toStdString() << ", hardware decoding " << chosenHardwareDecoding().toStdString()
            << std::endl;
}

void EngineView::layoutContent()
{
    if (hostWindow)
        content->setSize(hostWindow->size());
}

void EngineView::start()
{
    try {
        if (!options.start)
            throw std::runtime_error("no application to start");
        options.start(*this);
        // The window may have found it cannot draw while the entry ran.
        if (startState == State::Failed)
            return;
        startState = State::Running;
        emit started();
    } catch (const std::exception &error) {
        // Start-up ends here and no view is ever shown.
        fail(QString::fromLocal8Bit(error.what()));
    }
}

void EngineView::fail(const QString &error)
{
    if (startState == State::Failed)
        return;
    startState = State::Failed;
    failure = error;
    emit startupFailed(failure);
}

void EngineView::initializeToolkit()
{
    if (qmlEngine)
        return;
    // The style can be chosen once per process, before any control loads.
    if (QQuickStyle::name().isEmpty())
        QQuickStyle::setStyle(QStringLiteral("Basic"));
    qmlEngine = std::make_unique<QQmlEngine>();
    qmlEngine->addImportPath(QStringLiteral("qrc:/qt/qml"));
}

void EngineView::initializeVideo()
{
    // Once per view: a failure ends start-up, a success holds for good.
    if (videoReady)
        return;
    options.initializeVideo();
    videoReady = true;
}

void EngineView::requestImmersive()
{
    // Not waited for: the window goes full screen when the event loop gets to it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!hostWindow)
                return;
            // Without a window manager nobody acts on the full-screen state, so
            // the window also takes the screen's size itself.
            if (QScreen *screen = hostWindow->screen())
                hostWindow->setGeometry(screen->geometry());
            hostWindow->showFullScreen();
        },
        Qt::QueuedConnection);
}

QQuickItem *EngineView::createRoot(
    const QUrl &url, const std::function<void(QQuickItem *)> &prepare)
{
    QQmlComponent frame(qmlEngine.get(), url);
    std::unique_ptr<QObject> created(frame.beginCreate(qmlEngine->rootContext()));
    auto *item = qobject_cast<QQuickItem *>(created.get());
    if (!item)
        throw std::runtime_error(
            "the application frame did not load: " + frame.errorString().toStdString());
    item->setParentItem(content.get());
    item->setParent(content.get());
    created.release();
    if (prepare)
        prepare(item);
    frame.completeCreate();
    rootItem = item;
    return item;
}

void EngineView::adoptServices(std::unique_ptr<QObject> adopted)
{
    services = std::move(adopted);
}

} // namespace krova
