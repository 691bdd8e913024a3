/*
 * Holds an idle inhibitor on the window's surface. create() looks for the compositor's manager
 * with a short-lived registry on a private queue, and enable() ties an inhibitor to the surface
 * shown at that moment. Only the queue and the objects made here are destroyed; the connection is
 * left to Qt.
 */
#include "wayland_idle_inhibitor.h"

#include "idle-inhibit-unstable-v1-client-protocol.h"
#include "wayland_native.h"

#include <cstring>
#include <wayland-client.h>

namespace krova {

namespace {

// The listener data is the address of the manager pointer, which stays null if no such global is
// announced. The first one found is kept.
void bindManager(
    void *data, wl_registry *registry, std::uint32_t name, const char *interface, std::uint32_t)
{
    auto **manager = static_cast<zwp_idle_inhibit_manager_v1 **>(data);
    if (*manager || std::strcmp(interface, zwp_idle_inhibit_manager_v1_interface.name) != 0)
        return;
    *manager = static_cast<zwp_idle_inhibit_manager_v1 *>(
        wl_registry_bind(registry, name, &zwp_idle_inhibit_manager_v1_interface, 1));
}

constexpr wl_registry_listener registryEvents {
    &bindManager,
    [](void *, wl_registry *, std::uint32_t) {},
};

} // namespace

WaylandIdleInhibitor::WaylandIdleInhibitor(wl_display *qtDisplay, wl_event_queue *ownQueue)
    : display(qtDisplay)
    , queue(ownQueue)
{ }

std::unique_ptr<WaylandIdleInhibitor> WaylandIdleInhibitor::create()
{
    wl_display *qtDisplay = qtWaylandDisplay();
    if (!qtDisplay)
        return nullptr;
    // Qt reads this connection on a thread of its own; objects on our queue
    // are dispatched only when we ask.
    std::unique_ptr<WaylandIdleInhibitor> self(
        new WaylandIdleInhibitor(qtDisplay, wl_display_create_queue(qtDisplay)));
    // The wrapper puts the registry on our queue from its creation. Were the queue set afterwards,
    // Qt's thread could already have dispatched the first globals. The manager bound from the
    // registry inherits the queue.
    auto *wrapped = static_cast<wl_display *>(wl_proxy_create_wrapper(qtDisplay));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy *>(wrapped), self->queue);
    wl_registry *registry = wl_display_get_registry(wrapped);
    wl_proxy_wrapper_destroy(wrapped);
    wl_registry_add_listener(registry, &registryEvents, &self->manager);
    wl_display_roundtrip_queue(qtDisplay, self->queue);
    wl_registry_destroy(registry);
    if (!self->manager)
        return nullptr;
    return self;
}

WaylandIdleInhibitor::~WaylandIdleInhibitor()
{
    if (inhibitor)
        zwp_idle_inhibitor_v1_destroy(inhibitor);
    if (manager)
        zwp_idle_inhibit_manager_v1_destroy(manager);
    // Sends the destroy requests before the queue goes, which must come last, after the objects
    // attached to it.
    wl_display_flush(display);
    wl_event_queue_destroy(queue);
}

QCoro::Task<> WaylandIdleInhibitor::enable()
{
    wl_surface *surface = qtWaylandSurface(shownTopLevelWindow());
    // Thrown inside a coroutine, so the caller sees it when awaiting the task.
    if (!surface)
        throw WakeLockError("the window is not on screen yet");
    // An inhibitor belongs to one surface. A repeated call on the same surface changes nothing; on
    // a new one the inhibitor is replaced.
    if (inhibitor && surface == inhibited)
        co_return;
    if (inhibitor)
        zwp_idle_inhibitor_v1_destroy(inhibitor);
    inhibitor = zwp_idle_inhibit_manager_v1_create_inhibitor(manager, surface);
    inhibited = surface;
    wl_display_flush(display);
    co_return;
}

} // namespace krova
