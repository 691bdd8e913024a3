#pragma once

// Entry points of the App library, called by the UI engine (EngineView).

#include <iosfwd>

namespace krova {

// How the player's process ends, for the service manager that restarts it.
namespace exitStatus {
// Asked to stop (SIGTERM, SIGINT, SIGHUP): stopped in order.
inline constexpr int stopped = 0;
// The display went away under the player.
inline constexpr int displayLost = 1;
// Start-up could not show a screen: no video component, no settings store,
// no OpenGL, or the application's QML did not load.
inline constexpr int startupFailed = 2;
// The window was closed (a window manager's close button, Alt+F4): the
// player has no reason of its own to stop, so this counts as a failure.
inline constexpr int windowClosed = 3;
} // namespace exitStatus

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
