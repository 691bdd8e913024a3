#pragma once

#include <QObject>
#include <QString>

namespace krova {

class PluginRegistrar;

// Registration keys: the plug-in class names as each plug-in publishes them.
namespace pluginKeys {
inline const QString webView = QStringLiteral("KrovaWebViewPlugin");
inline const QString videoLibraries = QStringLiteral("KrovaVideoLibrariesPlugin");
inline const QString videoView = QStringLiteral("KrovaVideoViewPlugin");
inline const QString packageInfo = QStringLiteral("KrovaPackageInfoPlugin");
inline const QString keyValueStore = QStringLiteral("KrovaKeyValueStorePlugin");
inline const QString volumeControl = QStringLiteral("KrovaVolumeControlPlugin");
inline const QString wakeLock = QStringLiteral("KrovaWakeLockPlugin");
} // namespace pluginKeys

// The service the web view plug-in publishes. The web engine must have been
// initialised before the application object existed; binding checks that.
class WebViewPlatform : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    [[nodiscard]] static bool engineInitialized();
};

// The web view plug-in is an object created with its registrar, which owns it.
class WebViewPlugin : public QObject
{
    Q_OBJECT
public:
    explicit WebViewPlugin(PluginRegistrar *registrar);
};

// Describes the video output; video items are drawn through libmpv's render API.
class VideoViewPlugin
{
public:
    static void registerWithRegistrar(PluginRegistrar *registrar);
};

// Name and version of the application; nothing in the player asks for them.
class PackageInfo : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    [[nodiscard]] static QString applicationName();
    [[nodiscard]] static QString version();
};

class PackageInfoPlugin
{
public:
    static void registerWithRegistrar(PluginRegistrar *registrar);
};

// Publishes the per-user key-value store of organisation "krova", application "krova_player".
class KeyValueStorePlugin
{
public:
    static void registerWithRegistrar(PluginRegistrar *registrar);
};

// The player is always silent: there is no volume to control.
class VolumeControlPlugin
{
public:
    static void registerWithRegistrar(PluginRegistrar *registrar);
};

// Publishes the platform's wake-lock service: the compositor's idle inhibitor
// in a Wayland session that offers one, else GNOME's session manager, else
// the session's screensaver.
class WakeLockPlugin
{
public:
    static void registerWithRegistrar(PluginRegistrar *registrar);
};

} // namespace krova

namespace krova {

class KeyValueStore;
class WakeLockService;

// The platform services the app reaches, as bound at start-up. A service whose
// binding failed stays null.
struct PlatformBindings
{
    WebViewPlatform *webView = nullptr;
    KeyValueStore *keyValueStore = nullptr;
    WakeLockService *wakeLock = nullptr;
};

} // namespace krova
