#pragma once

#include "platform_plugins.h"
#include "plugin_registry.h"

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>

#include <functional>
#include <iosfwd>
#include <memory>

class QQmlEngine;
class QQuickItem;

namespace krova {

class KrovaApi;
class KrovaPlayerApp;

// The UI engine's view: the Qt Quick content that runs the application inside
// the host's window, and the registry of the host's platform plug-ins. Once
// constructed it starts the application from the event loop, so the host can
// install it and register plug-ins first. Lives on the UI thread; owned by the
// host's window.
class EngineView : public QObject, public PluginRegistry
{
    Q_OBJECT
public:
    enum class State { Starting, Running, Failed };
    Q_ENUM(State)

    struct Options
    {
        // Where start-up diagnostics go (standard output by default).
        std::ostream *out = nullptr;
        // Initialises the video player component.
        std::function<void()> initializeVideo;
    };

    explicit EngineView(QObject *parent = nullptr);
    explicit EngineView(Options options, QObject *parent = nullptr);
    ~EngineView() override;

    PluginRegistrar *registrarForPlugin(const QString &key) override;
    [[nodiscard]] QStringList registeredPlugins() const override;
    [[nodiscard]] QObject *publishedService(const QString &key) const override;

    // Puts the view's content into `window`, filling it.
    void installIn(QQuickWindow *window);
    [[nodiscard]] QQuickWindow *window() const { return hostWindow; }
    [[nodiscard]] QQuickItem *contentItem() const { return content.get(); }

    // Start-up steps, called by the app's start-up sequence.
    void initializeToolkit();
    void initializeVideo();
    void requestImmersive();
    void attachRoot(std::unique_ptr<KrovaApi> api);

    [[nodiscard]] PlatformBindings &bindings() { return platform; }
    [[nodiscard]] std::ostream &out() const { return *output; }
    [[nodiscard]] QQmlEngine *engine() const { return qmlEngine.get(); }
    [[nodiscard]] KrovaPlayerApp *root() const { return rootView; }
    [[nodiscard]] State state() const { return startState; }
    [[nodiscard]] QString startupError() const { return failure; }

signals:
    void started();
    void startupFailed(const QString &error);

private:
    void start();
    void layoutContent();

    Options options;
    std::ostream *output;
    PluginTable plugins;
    PlatformBindings platform;
    std::unique_ptr<QQuickItem> content;
    std::unique_ptr<QQmlEngine> qmlEngine;
    QPointer<QQuickWindow> hostWindow;
    KrovaPlayerApp *rootView = nullptr; // owned by `content`
    State startState = State::Starting;
    QString failure;
};

} // namespace krova
