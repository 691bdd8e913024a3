#include "main.h"

#include "api.h"
#include "composition_root.h"
#include "engine_view.h"
#include "key_value_store.h"
#include "platform_plugins.h"
#include "stop_signals.h"
#include "wake_lock.h"

#include <QCoreApplication>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QUrl>
#include <memory>
#include <ostream>
#include <string>

namespace krova {

namespace {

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
    auto *service = qobject_cast<Service *>(registry.publishedService(key));
    if (!service)
        throw BindingError("the plug-in " + key.toStdString() + " published no usable service");
    return service;
}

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

} // namespace

void registerPlugins(const PluginRegistry &registry, PlatformBindings &bindings, std::ostream &out)
{
    tryBinding(out, "web view", [&] {
        auto *webView = boundService<WebViewPlatform>(registry, pluginKeys::webView);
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
    auto root = std::make_unique<CompositionRoot>(
        view.bindings(), CompositionRoot::builtInTrust(), CompositionRoot::defaultMediaDirectory());
    root->api().loadToken();
    QPointer<KrovaPlayerApp> frame;
    view.createRoot(QUrl(QStringLiteral("qrc:/qt/qml/Krova/qml/AppFrame.qml")),
        [&root, &frame](QQuickItem *item) {
            auto *app = qobject_cast<KrovaPlayerApp *>(item);
            if (!app)
                throw std::runtime_error("the application frame is not the root view");
            app->setServices(root->services());
            frame = app;
        });
    // A stop asked for by the service manager or a terminal posts what it can
    // and leaves the journal on disk, then ends the process with success.
    auto *stops = new StopSignals(root.get());
    QObject::connect(
        stops, &StopSignals::stopRequested, stops, [frame, stopping = false](int) mutable {
            if (std::exchange(stopping, true))
                return;
            [](QPointer<KrovaPlayerApp> app) -> QCoro::Task<> {
                if (app)
                    co_await app->stopInOrder();
                QCoreApplication::exit(0);
            }(frame);
        });
    view.adoptServices(std::move(root));
}

void startApplication(EngineView &view)
{
    registerPlugins(view, view.bindings(), view.out());
    main(view);
}

} // namespace krova
