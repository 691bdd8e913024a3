#include "platform_plugins.h"

#include "build_config.h"
#include "key_value_store.h"
#include "plugin_registry.h"
#include "wake_lock.h"
#if defined(KROVA_HAS_WAYLAND)
#include "wayland_idle_inhibitor.h"
#endif

#include <QCoreApplication>
#include <memory>

namespace krova {

bool WebViewPlatform::engineInitialized()
{
    // Set by the web engine's initialisation, which must precede the application object.
    return QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts);
}

WebViewPlugin::WebViewPlugin(PluginRegistrar *registrar)
    : QObject(registrar)
{
    registrar->publish(std::make_unique<WebViewPlatform>());
}

void VideoViewPlugin::registerWithRegistrar(PluginRegistrar *registrar)
{
    // The video item is a QML type of the app's module; nothing to publish yet.
    Q_UNUSED(registrar);
}

QString PackageInfo::applicationName()
{
    return QStringLiteral("krova_player");
}

QString PackageInfo::version()
{
    return QString::fromLatin1(build::kVersion);
}

void PackageInfoPlugin::registerWithRegistrar(PluginRegistrar *registrar)
{
    registrar->publish(std::make_unique<PackageInfo>());
}

void KeyValueStorePlugin::registerWithRegistrar(PluginRegistrar *registrar)
{
    registrar->publish(
        std::make_unique<SettingsStore>(QStringLiteral("krova"), QStringLiteral("krova_player")));
}

void VolumeControlPlugin::registerWithRegistrar(PluginRegistrar *registrar)
{
    Q_UNUSED(registrar);
}

void WakeLockPlugin::registerWithRegistrar(PluginRegistrar *registrar)
{
#if defined(KROVA_HAS_WAYLAND)
    // A Wayland compositor's own inhibitor where it has one; else GNOME's
    // session manager on GNOME, the screensaver service on other desktops.
    if (auto inhibitor = WaylandIdleInhibitor::create()) {
        registrar->publish(std::move(inhibitor));
        return;
    }
#endif
    if (GnomeSessionInhibitor::available())
        registrar->publish(std::make_unique<GnomeSessionInhibitor>());
    else
        registrar->publish(std::make_unique<ScreenSaverInhibitor>());
}

} // namespace krova
