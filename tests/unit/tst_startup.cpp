/*
 * Starts the whole application view inside a test and follows which screen it shows. A token is
 * put in the settings store, Started registers the plug-ins and waits for the view to leave its
 * starting state, and the tests then read the root's screen key or the printed diagnostics. Screen
 * changes are driven by emitting the screens' own signals or calling the root's callbacks,
 * followed by settle(), because the rebuild happens later in the event loop. The last tests make a
 * plug-in or the video component fail.
 */
#include "api.h"
#include "build_config.h"
#include "engine_view.h"
#include "generated_plugin_registrant.h"
#include "key_value_store.h"
#include "main.h"
#include "platform_plugins.h"
#include "support/config_home.h"
#include "ui/krova_player_app.h"
#include "ui/pairing_screen.h"
#include "ui/player_screen.h"
#include "video_component.h"

#include <QCoreApplication>
#include <QPointer>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <sstream>

using namespace krova;

namespace {

// What the web engine's initialisation would set before the application object.
void markWebEngineInitialized()
{
    // Qt wants this attribute set before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}
// Runs the function during static initialisation, ahead of the main() that QTEST_MAIN defines.
Q_CONSTRUCTOR_FUNCTION(markWebEngineInitialized)

void storeToken(const std::optional<QString> &token)
{
    // Local to the function, so this store is closed before the view under test opens its own.
    SettingsStore store(QStringLiteral("krova"), QStringLiteral("krova_player"));
    if (token)
        store.setText(KrovaApi::deviceTokenKey, *token);
    else
        store.remove(KrovaApi::deviceTokenKey);
}

// An engine view with the host's plug-ins (or a chosen subset), started as the
// UI engine starts it, its diagnostics captured.
struct Started
{
    // Declared before the view, which keeps a pointer to it: members are destroyed in reverse
    // order, so the view goes first.
    std::ostringstream out;
    std::unique_ptr<EngineView> view;

    explicit Started(
        std::function<void(PluginRegistry *)> registerPlugins = RegisterGeneratedPlugins,
        std::function<void()> initializeVideo = [] {})
    {
        view = std::make_unique<EngineView>(
            EngineView::Options { &out, std::move(initializeVideo), &startApplication });
        // Must come before the wait below, since the view looks for its plug-ins once the event
        // loop runs.
        registerPlugins(view.get());
        // The view starts from the event loop; one still starting fails the
        // checks of its state that every test makes.
        if (!QTest::qWaitFor([this] { return view->state() != EngineView::State::Starting; }))
            qWarning("the engine view is still starting");
    }
    // Null when startup failed, in which case key() is an empty string and screen() is null.
    [[nodiscard]] KrovaPlayerApp *root() const
    {
        return qobject_cast<KrovaPlayerApp *>(view->root());
    }
    [[nodiscard]] QString key() const { return root() ? root()->screenKey() : QString(); }
    // Also null when the current screen is of another type, so a non-null result proves which
    // screen is shown.
    template <typename Screen> [[nodiscard]] Screen *screen() const
    {
        return root() ? qobject_cast<Screen *>(root()->screen()) : nullptr;
    }
};

// Lets a pending rebuild run. Tests expect the old screen to be deleted and the new one in place
// after one call.
void settle()
{
    QCoreApplication::processEvents();
}

// Registers the host's plug-ins except one. The keys come from the real registrant, collected in a
// table first, but the plug-in for each key is chosen by hand: a key outside the three below would
// get a registrar and no plug-in.
void registerAllBut(PluginRegistry *registry, const QString &skipped)
{
    PluginTable all;
    RegisterGeneratedPlugins(&all);
    for (const QString &key : all.registeredPlugins()) {
        if (key == skipped)
            continue;
        PluginRegistrar *registrar = registry->registrarForPlugin(key);
        if (key == pluginKeys::webView)
            new WebViewPlugin(registrar);
        else if (key == pluginKeys::keyValueStore)
            KeyValueStorePlugin::registerWithRegistrar(registrar);
        else if (key == pluginKeys::wakeLock)
            WakeLockPlugin::registerWithRegistrar(registrar);
    }
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    // Each test and each data row starts unpaired; those that need a token store it before
    // creating Started.
    void init() { storeToken(std::nullopt); }

    void firstScreenFollowsTheStoredToken_data()
    {
        QTest::addColumn<std::optional<QString>>("token");
        QTest::addColumn<QString>("key");
        QTest::addRow("nothing stored") << std::optional<QString>() << "pairing";
        QTest::addRow("empty token") << std::optional<QString>("") << "pairing";
        QTest::addRow("token") << std::optional<QString>("tok") << "player-0";
    }
    void firstScreenFollowsTheStoredToken()
    {
        QFETCH(std::optional<QString>, token);
        QFETCH(QString, key);
        storeToken(token);
        Started app;
        QCOMPARE(app.view->state(), EngineView::State::Running);
        QCOMPARE(app.key(), key);
        QVERIFY(key == "pairing" ? app.screen<PairingScreen>() != nullptr
                                 : app.screen<PlayerScreen>() != nullptr);
        QCOMPARE(app.out.str(), std::string());
    }

    void pairingShowsPlayerZero()
    {
        Started app;
        // A QPointer turns null when its object is deleted, which is how the tests see that a
        // screen was really replaced.
        QPointer<PairingScreen> pairing = app.screen<PairingScreen>();
        QVERIFY(pairing);
        QCOMPARE(pairing->api(), app.root()->api());
        // The one client talks to the service this build was made for.
        QCOMPARE(app.root()->api()->serviceOrigin(), QString::fromUtf8(build::kServiceOrigin));
        pairing->paired();
        QCOMPARE(app.key(), QString("pairing")); // the rebuild comes later in the event loop
        settle();
        QVERIFY(!pairing);
        QCOMPARE(app.key(), QString("player-0"));
        QCOMPARE(app.screen<PlayerScreen>()->screenKey(), QString("player-0"));
    }

    void restartReplacesThePlayerScreen()
    {
        storeToken(QStringLiteral("tok"));
        Started app;
        QPointer<PlayerScreen> first = app.screen<PlayerScreen>();
        QVERIFY(first);
        first->restart();
        settle();
        QVERIFY(!first);
        // The number in the key counts restarts, so a new key marks a new player screen.
        QCOMPARE(app.key(), QString("player-1"));
        QVERIFY(app.screen<PlayerScreen>());
    }

    void twoRestartsBeforeOneRebuildGiveOneScreen()
    {
        storeToken(QStringLiteral("tok"));
        Started app;
        QSignalSpy changes(app.root(), &KrovaPlayerApp::screenChanged);
        app.screen<PlayerScreen>()->restart();
        app.screen<PlayerScreen>()->restart();
        settle();
        QCOMPARE(changes.count(), 1);
        // Both restarts count although just one rebuild follows: the key goes from player-0
        // straight to player-2 with a single change signal.
        QCOMPARE(app.key(), QString("player-2"));
    }

    void sameStateKeepsTheScreen()
    {
        storeToken(QStringLiteral("tok"));
        Started app;
        QPointer<PlayerScreen> screen = app.screen<PlayerScreen>();
        app.root()->onPaired();
        settle();
        // Compares the objects, not the keys: a screen rebuilt under the same key would leave the
        // QPointer null and fail here.
        QCOMPARE(app.screen<PlayerScreen>(), screen.data());

        app.root()->onUnpaired();
        settle();
        QPointer<PairingScreen> pairing = app.screen<PairingScreen>();
        app.root()->onUnpaired();
        settle();
        QCOMPARE(app.screen<PairingScreen>(), pairing.data());
    }

    // Unpairing does not reset the restart count and pairing does not raise it: player-1, then
    // pairing, then player-1 again.
    void unpairThenPairKeepsTheGeneration()
    {
        storeToken(QStringLiteral("tok"));
        Started app;
        app.screen<PlayerScreen>()->restart();
        settle();
        QPointer<PlayerScreen> before = app.screen<PlayerScreen>();
        before->unpaired();
        settle();
        QVERIFY(!before);
        QCOMPARE(app.key(), QString("pairing"));
        app.screen<PairingScreen>()->paired();
        settle();
        QCOMPARE(app.key(), QString("player-1"));
        QVERIFY(app.screen<PlayerScreen>());
    }

    // The root reads the token once; later changes reach it only through callbacks.
    void laterTokenChangesDoNotSwitchScreens()
    {
        storeToken(QStringLiteral("tok"));
        Started app;
        // Clears the token behind the root's back. The restart that follows still gives a player
        // screen, because the root does not ask the API again.
        app.root()->api()->clearToken();
        app.root()->onRestart();
        settle();
        QCOMPARE(app.key(), QString("player-1"));
    }

    void failedBindingIsPrintedAndStartupGoesOn()
    {
        Started app(
            [](PluginRegistry *registry) { registerAllBut(registry, pluginKeys::webView); });
        const std::string out = app.out.str();
        // One line for one failed binding; the other two must print nothing.
        QCOMPARE(std::count(out.begin(), out.end(), '\n'), 1);
        QVERIFY(out.find("web view") != std::string::npos);
        QVERIFY(
            out.find("\"no plug-in is registered under KrovaWebViewPlugin\"") != std::string::npos);
        QVERIFY(out.find("may not work as expected") != std::string::npos);
        QCOMPARE(app.view->state(), EngineView::State::Running);
        QVERIFY(app.screen<PairingScreen>());
        QVERIFY(app.view->bindings().keyValueStore);
        QVERIFY(app.view->bindings().wakeLock);
        QVERIFY(!app.view->bindings().webView);
    }

    // Unlike the web view, the key-value store is required: without it the view fails and no root
    // is built.
    void missingStoreEndsStartupWithoutView()
    {
        Started app(
            [](PluginRegistry *registry) { registerAllBut(registry, pluginKeys::keyValueStore); });
        QVERIFY(app.out.str().find("key-value store") != std::string::npos);
        QCOMPARE(app.view->state(), EngineView::State::Failed);
        QVERIFY(!app.root());
        QVERIFY(app.view->contentItem()->childItems().isEmpty());
    }

    void failedVideoInitialisationShowsNothing()
    {
        // With a token stored, a player screen would appear if startup went on after the failure.
        storeToken(QStringLiteral("tok"));
        Started app(RegisterGeneratedPlugins,
            [] { throw VideoInitError("libmpv.so.2: cannot open shared object file"); });
        const std::string rule(80, '-');
        const std::string out = app.out.str();
        // Searching backwards from position 0 can match just there, so this means "starts with the
        // rule".
        QVERIFY2(out.rfind(rule + "\n", 0) == 0, out.c_str());
        // The search begins at 81, behind the opening rule and its line break, and its first hit
        // must be the final 81 characters. In an output of 500 characters that is position 419, so
        // no further rule line stands in between.
        QVERIFY(out.find(rule + "\n", rule.size() + 1) == out.size() - rule.size() - 1);
        QVERIFY(out.find("video player component") != std::string::npos);
        QVERIFY(out.find("libmpv.so.2: cannot open shared object file") != std::string::npos);
        QCOMPARE(app.view->state(), EngineView::State::Failed);
        QVERIFY(!app.root());
        QVERIFY(app.view->contentItem()->childItems().isEmpty());
    }

    // The other tests pass an initialiser that does nothing or throws, so this is the one that
    // needs a working libmpv.
    void realVideoComponentInitialises()
    {
        // Throws, failing the test, when the installed libmpv cannot be used.
        VideoComponent::check();
    }
};

// Needs a GUI application, unlike a guiless test main, because the tests create a Qt Quick view.
QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
