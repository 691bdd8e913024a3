#pragma once

#include "wake_lock.h"

#include <memory>

struct wl_display;
struct wl_event_queue;
struct wl_surface;
struct zwp_idle_inhibit_manager_v1;
struct zwp_idle_inhibitor_v1;

namespace krova {

// Keeps a Wayland session from going idle while the player's window is on
// screen, through the compositor's idle inhibitor on the window's own
// surface (sway, labwc, wayfire, cage, KDE). It speaks on Qt's connection, as
// the surface is Qt's, with an event queue of its own so that it never
// dispatches Qt's events. Like the screensaver inhibition, it is held for
// the life of the service once enabled. UI thread.
class WaylandIdleInhibitor final : public WakeLockService
{
    Q_OBJECT
public:
    // Null outside Qt's wayland platform or where the compositor offers no
    // idle inhibitor.
    [[nodiscard]] static std::unique_ptr<WaylandIdleInhibitor> create();
    ~WaylandIdleInhibitor() override;

    // Throws WakeLockError while the window is not on screen yet.
    QCoro::Task<> enable() override;
    [[nodiscard]] bool inhibiting() const { return inhibitor != nullptr; }

private:
    WaylandIdleInhibitor(wl_display *display, wl_event_queue *queue);

    wl_display *display;
    wl_event_queue *queue;
    zwp_idle_inhibit_manager_v1 *manager = nullptr;
    zwp_idle_inhibitor_v1 *inhibitor = nullptr;
    wl_surface *inhibited = nullptr;
};

} // namespace krova
