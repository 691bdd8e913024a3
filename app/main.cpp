/*
 * Takes the player from plug-in binding to a running window and decides how the process ends.
 * startApplication fills the bindings, then main brings up video, builds the CompositionRoot from
 * them, loads the token and creates the QML frame. Signals and window closing both lead to one
 * shared stop function, which runs the orderly stop once and exits with the first asker's status.
 * The root is handed to the view at the very end, so the callbacks left behind hold guarded
 * pointers to it and to the frame.
 */
#include "main.h"

#include "api.h"
#include "composition_root.h"
#include "engine_view.h"
#include "key_value_store.h"
#include "platform_plugins.h"
#include "proxy_settings.h"
#include "service_watchdog.h"
#include "status_endpoint.h"
#include "stop_signals.h"
#include "ui/krova_player_app.h"
#include "wake_lock.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace krova {

namespace {

// Raised and caught within the binding step; tryBinding turns it into a printed line.
class BindingError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

template <typename Service>
Service *boundService(const PluginRegistry &registry, const QString &key)
{
    if (!registry.registeredPlugins().contains(key))
        throw BindingError("no plug-in is registered under " + key.toStdString());
    // The cast gives null both for a missing service and for one of another type, so the check
    // below covers the two cases.
    auto *service = qobject_cast<Service *>(registry.publishedService(key));
    if (!service)
        throw BindingError("the plug-in " + key.toStdString() + " published no usable service");
    return service;
}

// Runs one binding and keeps its failure from stopping the next. The bind functions assign their
// field last, so a failed one leaves that field of the bindings as it was.
template <typename Bind> void tryBinding(std::ostream &out, const char *component, Bind bind)
{
    try {
        bind();
    } catch (const std::exception &error) {
        out << "Failed to bind the " << component << " component: \"" << error.what()
            << "\". The application may not work as expected until the " << component
            << " component is removed from the application's dependencies." << std::endl;
    }
}

void printVideoFailure(std::ostream &out, const std::exception &error)
{
    const std::string rule(80, '-');
    out << rule << '\n'
        << "The video player component could not be initialised because one or more of its\n"
        << "required native libraries were not found or could not be used:\n"
        << "  " << error.what() << '\n'
        << "Install libmpv (on Debian: apt-get install libmpv2) together with its codec\n"
        << "libraries, then start krova_player again.\n"
        << rule << std::endl;
}

// Turns a request to close the window into an orderly stop: the window stays
// up while the plays are posted, then the process ends with `stop`'s status.
class CloseAsStop final : public QObject
{
public:
    CloseAsStop(std::function<void()> stop, QObject *parent)
        : QObject(parent)
        , stopNow(std::move(stop))
    { }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Close)
            return QObject::eventFilter(watched, event);
        // Ignoring the event keeps the window open, and returning true below keeps the event from
        // reaching the window itself. A second close during the stop is swallowed the same way,
        // since the stop function then returns at once.
        event->ignore();
        stopNow();
        return true;
    }

private:
    std::function<void()> stopNow;
};

// Reports to the service manager when the window presents a frame it was
// asked for.
void watchFrames(ServiceWatchdog &watchdog, QQuickWindow *window)
{
    // Shared between calls of the lambda, so that each request for a frame can find the connection
    // the previous one made.
    auto presented = std::make_shared<QMetaObject::Connection>();
    QObject::connect(&watchdog, &ServiceWatchdog::frameWanted, window,
        [window, watchdog = &watchdog, presented] {
            // If the last requested frame never came, its single-shot connection is still waiting.
            // Without this, one swap would then be reported twice. On the first call the handle is
            // empty and this does nothing.
            QObject::disconnect(*presented);
            // A window that is not on screen (minimised, unmapped) draws
            // nothing; the UI thread turning is all there is to see then.
            if (!window->isExposed()) {
                // Queued, so the report arrives on a later turn of the event loop rather than from
                // inside the frameWanted signal, which would prove nothing about the loop.
                QMetaObject::invokeMethod(
                    watchdog, &ServiceWatchdog::framePresented, Qt::QueuedConnection);
                return;
            }
            // frameSwapped comes from the render thread; the report is read
            // on the UI thread, so it also shows that this thread turns.
            *presented = QObject::connect(window, &QQuickWindow::frameSwapped, watchdog,
                &ServiceWatchdog::framePresented,
                static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
            // A still picture gives Qt Quick no reason to draw, so a frame is asked for. This
            // comes after the connection, or the swap could be missed.
            window->update();
        });
    // Started once the handler is connected, so that the first request for a frame is heard.
    watchdog.start();
}

} // namespace

void registerPlugins(const PluginRegistry &registry, PlatformBindings &bindings, std::ostream &out)
{
    tryBinding(out, "web view", [&] {
        auto *webView = boundService<WebViewPlatform>(registry, pluginKeys::webView);
        // Checked before the assignment below, so a web view without its engine stays unbound.
        if (!WebViewPlatform::engineInitialized())
            throw BindingError("the web engine was not initialised before the application object");
        bindings.webView = webView;
    });
    tryBinding(out, "key-value store", [&] {
        bindings.keyValueStore = boundService<KeyValueStore>(registry, pluginKeys::keyValueStore);
    });
    tryBinding(out, "wake lock",
        [&] { bindings.wakeLock = boundService<WakeLockService>(registry, pluginKeys::wakeLock); });
}

// A null result means the caller has to end. Both other outcomes return an object, so a non-null
// result alone does not prove that the folder is locked; its state tells.
std::unique_ptr<FolderLock> takeDataFolder(std::ostream &out)
{
    const QString folder = CompositionRoot::defaultDataDirectory();
    auto lock = std::make_unique<FolderLock>(folder);
    switch (lock->state()) {
    case FolderLock::State::Held:
        break;
    case FolderLock::State::Taken:
        out << "krova_player: another player ";
        // The process number is printed only when it is known, that is, above zero.
        if (lock->holder() > 0)
            out << "(process " << lock->holder() << ") ";
        out << "is using the data folder " << folder.toStdString()
            << "; this one ends without touching it (status " << exitStatus::dataFolderTaken << ")."
            << std::endl;
        return nullptr;
    case FolderLock::State::Unavailable:
        out << "krova_player: the data folder " << folder.toStdString() << " cannot be locked ("
            << lock->problem().toStdString()
            << "); playing on, but a second player on it would not be stopped." << std::endl;
        break;
    }
    return lock;
}

void main(EngineView &view)
{
    view.initializeToolkit();
    try {
        view.initializeVideo();
    } catch (const std::exception &error) {
        printVideoFailure(view.out(), error);
        throw;
    }
    view.requestImmersive();
    // Built only after video came up, so a start that fails for want of the video library makes
    // none of the services.
    auto root = std::make_unique<CompositionRoot>(
        view.bindings(), CompositionRoot::builtInTrust(), CompositionRoot::defaultMediaDirectory());
    for (const QString &problem : root->proxies().problems())
        view.out() << "krova_player: proxy setting not used: " << problem.toStdString()
                   << std::endl;
    letWebPagesFollowTheEnvironment();
    // Throws StoreError when the key-value store was not bound. The binding step only printed that
    // failure; here it ends the start-up.
    root->api().loadToken();
    QPointer<KrovaPlayerApp> frame;
    // The callback holds references to locals of this function, so it has to run before createRoot
    // returns. It also sets the frame pointer that the stop function copies further down.
    view.createRoot(QUrl(QStringLiteral("qrc:/qt/qml/Krova/qml/AppFrame.qml")),
        [&root, &frame](QQuickItem *item) {
            auto *app = qobject_cast<KrovaPlayerApp *>(item);
            if (!app)
                throw std::runtime_error("the application frame is not the root view");
            // The frame may ask for parts after the root is gone. The guarded pointer is null by
            // then, and the factory answers with null instead of touching freed services.
            const QPointer<CompositionRoot> services(root.get());
            app->setServices({ &root->api(), [services]() -> std::unique_ptr<PlayerParts> {
                                  return services ? services->makePlayerParts() : nullptr;
                              } });
            frame = app;
        });
    // One orderly stop per process, whoever asks first: post what can be
    // posted, leave the journal on disk, then end with the asker's status.
    ServiceWatchdog *watchdog = &root->watchdog();
    const QPointer<CompositionRoot> services(root.get());
    auto stopWith
        = [frame, watchdog, services, stopping = std::make_shared<bool>(false)](int status) {
              // The flag is shared by all copies of this function, so the first asker wins. If
              // SIGTERM comes first and the window is closed during the stop, the second call
              // returns here and the process ends with 0, not 3.
              if (std::exchange(*stopping, true))
                  return;
              watchdog->stopping();
              // This lambda captures nothing and takes its values as parameters, because a
              // coroutine keeps its parameters in its own frame. Captures would live in the lambda
              // object, which is gone after the first suspension.
              [](QPointer<KrovaPlayerApp> app, QPointer<CompositionRoot> services,
                  int status) -> QCoro::Task<> {
                  if (app)
                      co_await app->stopInOrder();
                  // Checked only now because the root may have gone while the wait above was
                  // suspended.
                  if (services)
                      services->stopped();
                  // The journal's last lines, and whatever else is on its way
                  // to the disk, are there before the process ends.
                  if (services)
                      services->disk().drain();
                  QCoreApplication::exit(status);
              }(frame, services, status);
          };
    auto *stops = new StopSignals(root.get());
    QObject::connect(stops, &StopSignals::stopRequested, stops,
        [stopWith](int) { stopWith(exitStatus::stopped); });
    // Without a window there is no close filter, no frame watch and no status endpoint, but the
    // stop signals still work.
    if (QQuickWindow *window = view.window()) {
        window->installEventFilter(
            new CloseAsStop([stopWith] { stopWith(exitStatus::windowClosed); }, root.get()));
        watchFrames(*watchdog, window);
        root->adoptStatusServer(startStatusEndpoint(*root, window, view.out()));
    }
    // Has to stay last: the local root is empty after the move, and all the wiring above uses it.
    view.adoptServices(std::move(root));
}

// Binding goes first because main builds its services from the same bindings object.
void startApplication(EngineView &view)
{
    registerPlugins(view, view.bindings(), view.out());
    main(view);
}

} // namespace krova
