#pragma once

namespace krova {
class PluginRegistry;
}

// Registers the platform plug-ins with `registry`, always in the same order.
void RegisterGeneratedPlugins(krova::PluginRegistry *registry);
