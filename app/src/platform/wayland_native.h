#pragma once

class QGuiApplication;
class QWindow;
struct wl_display;
struct wl_surface;

namespace krova {

// The GUI application, if the process has one (a plain QCoreApplication has
// no windows, screens or platform).
[[nodiscard]] QGuiApplication *guiApplication();

// Qt's own Wayland objects, for the protocols Qt does not speak for us. All
// null outside Qt's wayland platform. UI thread.
[[nodiscard]] bool onWayland();
[[nodiscard]] wl_display *qtWaylandDisplay();
// Null until the window is on screen.
[[nodiscard]] wl_surface *qtWaylandSurface(QWindow *window);
// The player's window: the first top-level window that is shown, if any.
[[nodiscard]] QWindow *shownTopLevelWindow();

} // namespace krova
