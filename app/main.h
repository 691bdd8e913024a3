#pragma once

// Entry points of the App library, called by the UI engine (EngineView).

#include "folder_lock.h"

#include <iosfwd>
#include <memory>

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
// Another player holds the data folder: this one ended before it read or
// wrote anything there.
inline constexpr int dataFolderTaken = 4;
} // namespace exitStatus

class EngineView;
class PluginRegistry;
struct PlatformBindings;

// The plug-in binding step: binds the web view, the key-value store and the
// wake lock, in that order, to what the host registered. A failed binding is
// printed as one line and skipped; nothing leaves this function.
void registerPlugins(const PluginRegistry &registry, PlatformBindings &bindings, std::ostream &out);

// Takes the data folder (play journal, last program, web engine data) for
// this process before anything reads or writes it; it stays taken while the
// result lives. Null when another player holds it, which is said in one line
// on `out`. A folder that cannot be locked at all is said too, and the player
// goes on without the lock.
[[nodiscard]] std::unique_ptr<FolderLock> takeDataFolder(std::ostream &out);

// The start-up sequence. Throws when start-up cannot go on; then no view is shown.
void main(EngineView &view);

// What the host hands the engine view as the application's entry: the binding
// step, then the start-up sequence.
void startApplication(EngineView &view);

} // namespace krova
