/*
 * Connects the platform plug-ins to the engine by giving each the registrar that the registry
 * returns for its key. The web view plug-in is constructed directly, while the video libraries
 * entry only requests its registrar. MainWindow::setUp runs this after installing the engine view
 * and before showing the window.
 */
#include "generated_plugin_registrant.h"

#include "platform_plugins.h"
#include "plugin_registry.h"

using namespace krova;

void RegisterGeneratedPlugins(PluginRegistry *registry)
{
    // Owned by its registrar; nothing here keeps it.
    new WebViewPlugin(registry->registrarForPlugin(pluginKeys::webView));
    registry->registrarForPlugin(pluginKeys::videoLibraries);
    VideoViewPlugin::registerWithRegistrar(registry->registrarForPlugin(pluginKeys::videoView));
    PackageInfoPlugin::registerWithRegistrar(registry->registrarForPlugin(pluginKeys::packageInfo));
    KeyValueStorePlugin::registerWithRegistrar(
        registry->registrarForPlugin(pluginKeys::keyValueStore));
    VolumeControlPlugin::registerWithRegistrar(
        registry->registrarForPlugin(pluginKeys::volumeControl));
    WakeLockPlugin::registerWithRegistrar(registry->registrarForPlugin(pluginKeys::wakeLock));
}
