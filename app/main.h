#pragma once

// Entry points of the App library, called by the UI engine (EngineView).

#include <iosfwd>

namespace krova {

class EngineView;
class PluginRegistry;
struct PlatformBindings;

// The plug-in binding step: binds the web view, the key-value store and the
// wake lock, in that order, to what the host registered. A failed binding is
// printed as one line and skipped; nothing leaves this function.
void registerPlugins(const PluginRegistry &registry, PlatformBindings &bindings, std::ostream &out);

// The start-up sequence. Throws when start-up cannot go on; then no view is shown.
void main(EngineView &view);

// What the host hands the engine view as the application's entry: the binding
// step, then the start-up sequence.
void startApplication(EngineView &view);

} // namespace krova
