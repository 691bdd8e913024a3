#pragma once

#include "platform_plugins.h"
#include "plugin_registry.h"

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <functional>
#include <iosfwd>
#include <memory>

class QQmlEngine;

namespace krova {

// The UI engine's view: the Qt Quick content that runs the application inside
// the host's window, and the registry of the host's platform plug-ins. Once
// constructed it starts the application from the event loop, so the host can
// install it and register plug-ins first. Lives on the UI thread; owned by the
// host's window. It knows nothing of the application it runs: the
// application's entry makes its root item here and leaves its services with
// the view, which releases the items first, then the services, then the engine.
class EngineView : public QObject, public PluginRegistry
{
    Q_OBJECT
public:
    enum class State
    {
        Starting,
        Running,
        Failed
    };
    Q_ENUM(State)

    struct Options
    {
        // Where start-up diagnostics go (standard output by default).
        std::ostream *out = nullptr;
        // Initialises the video player component.
        std::function<void()> initializeVideo;
        // The application's entry, run once from the event loop; it throws
        // when start-up cannot go on.
        std::function<void(EngineView &)> start;
    };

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
    // Makes the root item from the QML file at `url`, runs `prepare` on it
    // before its creation completes, and lets it fill the view. Throws when
    // the file does not make an item.
    QQuickItem *createRoot(const QUrl &url, const std::function<void(QQuickItem *)> &prepare);
    // Keeps what the application's items borrow until they are gone.
    void adoptServices(std::unique_ptr<QObject> services);

    [[nodiscard]] PlatformBindings &bindings() { return platform; }
    [[nodiscard]] std::ostream &out() const { return *output; }
    [[nodiscard]] QQmlEngine *engine() const { return qmlEngine.get(); }
    [[nodiscard]] QQuickItem *root() const { return rootItem; }
    [[nodiscard]] State state() const { return startState; }
    [[nodiscard]] QString startupError() const { return failure; }

signals:
    void started();
    // Start-up could not show the application: its entry threw, or the
    // window turned out unable to draw with OpenGL (which video needs). Once
    // at most; the state is Failed from then on.
    void startupFailed(const QString &error);

private:
    void start();
    void fail(const QString &error);
    void checkGraphics(const QString &gl);
    void layoutContent();

    Options options;
    std::ostream *output;
    PluginTable plugins;
    PlatformBindings platform;
    // Destroyed in reverse: the items, then what they borrow, then the engine.
    std::unique_ptr<QQmlEngine> qmlEngine;
    std::unique_ptr<QObject> services;
    std::unique_ptr<QQuickItem> content;
    QPointer<QQuickWindow> hostWindow;
    QPointer<QQuickItem> rootItem; // a child of `content`
    State startState = State::Starting;
    bool videoReady = false;
    QString failure;
};

} // namespace krova
