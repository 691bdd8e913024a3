#include "engine_view.h"

#include "api.h"
#include "main.h"
#include "power.h"
#include "ui/krova_player_app.h"
#include "video_component.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>

#include <iostream>

namespace krova {

EngineView::EngineView(QObject *parent)
    : EngineView(Options{}, parent)
{
}

EngineView::EngineView(Options viewOptions, QObject *parent)
    : QObject(parent)
    , options(std::move(viewOptions))
    , output(options.out ? options.out : &std::cout)
    , content(std::make_unique<QQuickItem>())
{
    if (!options.initializeVideo)
        options.initializeVideo = &VideoComponent::ensureInitialized;
    QMetaObject::invokeMethod(this, &EngineView::start, Qt::QueuedConnection);
}

EngineView::~EngineView()
{
    // Items made by the engine go before the engine.
    content.reset();
    qmlEngine.reset();
}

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
    layoutContent();
}

void EngineView::layoutContent()
{
    if (hostWindow)
        content->setSize(hostWindow->size());
}

void EngineView::start()
{
    registerPlugins(*this, platform, out());
    try {
        krova::main(*this);
        startState = State::Running;
        emit started();
    } catch (const std::exception &error) {
        // Start-up ends here and no view is ever shown.
        startState = State::Failed;
        failure = QString::fromLocal8Bit(error.what());
        emit startupFailed(failure);
    }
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
    options.initializeVideo();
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

void EngineView::attachRoot(std::unique_ptr<KrovaApi> api)
{
    QQmlComponent frame(qmlEngine.get(), QUrl(QStringLiteral("qrc:/qt/qml/Krova/qml/AppFrame.qml")));
    QObject *created = frame.beginCreate(qmlEngine->rootContext());
    auto *app = qobject_cast<KrovaPlayerApp *>(created);
    if (!app) {
        delete created;
        throw std::runtime_error("the application frame did not load: "
                                 + frame.errorString().toStdString());
    }
    app->setParentItem(content.get());
    app->setParent(content.get());
    app->setApi(std::move(api));
    app->setServices({&Scheduler::system(), std::make_shared<PowerControl>(platform.wakeLock)});
    frame.completeCreate();
    rootView = app;
}

} // namespace krova
