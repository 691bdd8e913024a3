/*
 * Turns outputs off and on over a Wayland connection separate from Qt's. connect() collects the
 * outputs and the power manager in a first round trip, their names and modes in a second; from
 * then on a socket notifier feeds in the events. The listeners update the Output records, from
 * which sleep() and wake() choose what to switch. When the connection fails, disconnect() destroys
 * the Wayland objects, and later calls find no output to act on.
 */
#include "wayland_display_switch.h"

#include "wlr-output-power-management-unstable-v1-client-protocol.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <wayland-client.h>

namespace krova {

// One output with the protocol objects it owns. Its address is given to libwayland as listener
// data, so it is held by unique_ptr: the record stays put when the vector grows or shrinks.
struct WaylandDisplaySwitch::Output
{
    WaylandDisplaySwitch *owner = nullptr;
    std::uint32_t global = 0;
    wl_output *output = nullptr;
    std::uint32_t version = 0;
    QString name;
    zwlr_output_power_v1 *power = nullptr;
    // The mode last reported or requested; empty while it is unknown.
    std::optional<bool> on;
    // Remembers our own switch-off, so that wake() restores this output even if the window has
    // moved to another one since.
    bool offByUs = false;

    ~Output()
    {
        if (power)
            zwlr_output_power_v1_destroy(power);
        if (!output)
            return;
        // The release request exists only from a certain interface version on; an older binding
        // can only be destroyed on the client's side.
        if (version >= WL_OUTPUT_RELEASE_SINCE_VERSION)
            wl_output_release(output);
        else
            wl_output_destroy(output);
    }
};

// The listeners libwayland calls, with the switch or an output as their data.
struct WaylandRegistryEvents
{
    using Output = WaylandDisplaySwitch::Output;

    // The manager and the outputs may be announced in either order. Outputs that come first get
    // their power object when the manager arrives, later ones as soon as they are bound.
    static void global(void *data, wl_registry *registry, std::uint32_t name, const char *interface,
        std::uint32_t version)
    {
        auto *self = static_cast<WaylandDisplaySwitch *>(data);
        if (std::strcmp(interface, wl_output_interface.name) == 0) {
            auto output = std::make_unique<Output>();
            output->owner = self;
            output->global = name;
            // The output's name came with version 4.
            output->version = std::min<std::uint32_t>(version, 4);
            // Binding above the advertised version is a protocol error, and one above 4 could
            // bring events the listener has no entry for. An advertised 3 is bound as 3, an
            // advertised 5 as 4.
            output->output = static_cast<wl_output *>(
                wl_registry_bind(registry, name, &wl_output_interface, output->version));
            wl_output_add_listener(output->output, &outputEvents, output.get());
            if (self->manager)
                self->watchPower(*output);
            self->outputs.push_back(std::move(output));
        } else if (std::strcmp(interface, zwlr_output_power_manager_v1_interface.name) == 0
            && !self->manager) {
            self->managerGlobal = name;
            self->manager = static_cast<zwlr_output_power_manager_v1 *>(
                wl_registry_bind(registry, name, &zwlr_output_power_manager_v1_interface, 1));
            for (auto &output : self->outputs)
                self->watchPower(*output);
        }
    }

    static void globalRemove(void *data, wl_registry *, std::uint32_t name)
    {
        auto *self = static_cast<WaylandDisplaySwitch *>(data);
        std::erase_if(self->outputs, [name](const auto &output) { return output->global == name; });
        if (name == self->managerGlobal && self->manager) {
            // The outputs themselves stay listed, so a manager announced later can watch them
            // again. Until then their modes are unknown, and the nulled pointers keep ~Output()
            // from destroying a power object twice.
            for (auto &output : self->outputs) {
                if (output->power)
                    zwlr_output_power_v1_destroy(std::exchange(output->power, nullptr));
                output->on.reset();
            }
            zwlr_output_power_manager_v1_destroy(std::exchange(self->manager, nullptr));
        }
    }

    static void outputName(void *data, wl_output *, const char *name)
    {
        static_cast<Output *>(data)->name = QString::fromUtf8(name);
    }

    static void mode(void *data, zwlr_output_power_v1 *, std::uint32_t mode)
    {
        static_cast<Output *>(data)->on = mode == ZWLR_OUTPUT_POWER_V1_MODE_ON;
    }

    // The output went away or another client took it over: the object is
    // dead, and a new one is asked for when the output is next switched.
    static void failed(void *data, zwlr_output_power_v1 *)
    {
        auto *output = static_cast<Output *>(data);
        zwlr_output_power_v1_destroy(std::exchange(output->power, nullptr));
        output->on.reset();
    }

    static constexpr wl_registry_listener registryEvents { &global, &globalRemove };
    // libwayland picks the function by the event's position in this table and aborts on a null
    // entry, so events of no interest need an empty function in the right place.
    static constexpr wl_output_listener outputEvents {
        [](void *, wl_output *, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
            std::int32_t, const char *, const char *, std::int32_t) {},
        [](void *, wl_output *, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {},
        [](void *, wl_output *) {},
        [](void *, wl_output *, std::int32_t) {},
        &outputName,
        [](void *, wl_output *, const char *) {},
    };
    static constexpr zwlr_output_power_v1_listener powerEvents { &mode, &failed };
};

WaylandDisplaySwitch::WaylandDisplaySwitch(OutputName windowOutput)
    : outputName(std::move(windowOutput))
{ }

// An early return needs no clean-up of its own: the destructor takes down whatever part of the
// connection exists. The listeners keep the raw address, which stays valid when the unique_ptr is
// handed to the caller.
std::unique_ptr<WaylandDisplaySwitch> WaylandDisplaySwitch::connect(OutputName windowOutput)
{
    std::unique_ptr<WaylandDisplaySwitch> self(new WaylandDisplaySwitch(std::move(windowOutput)));
    self->display = wl_display_connect(nullptr);
    if (!self->display)
        return nullptr;
    self->registry = wl_display_get_registry(self->display);
    wl_registry_add_listener(self->registry, &WaylandRegistryEvents::registryEvents, self.get());
    // The globals, then the outputs' names and the power modes they report.
    if (wl_display_roundtrip(self->display) < 0 || !self->manager
        || wl_display_roundtrip(self->display) < 0)
        return nullptr;
    self->incoming = std::make_unique<QSocketNotifier>(
        wl_display_get_fd(self->display), QSocketNotifier::Read);
    // The notifier is also the connection's context object, and the switch owns it, so the
    // captured pointer is not used once the switch is gone.
    QObject::connect(self->incoming.get(), &QSocketNotifier::activated, self->incoming.get(),
        [raw = self.get()] { raw->readEvents(); });
    return self;
}

WaylandDisplaySwitch::~WaylandDisplaySwitch()
{
    disconnect();
}

// Runs from the destructor and after a failed read or flush, so it must bear being called twice;
// each pointer is nulled as its object goes. The order matters: power objects and outputs first,
// then manager and registry, and the connection last, as the others are proxies on it.
void WaylandDisplaySwitch::disconnect()
{
    // Not deleted here: this may run inside the notifier's own signal.
    if (incoming)
        incoming->setEnabled(false);
    outputs.clear();
    if (manager)
        zwlr_output_power_manager_v1_destroy(std::exchange(manager, nullptr));
    if (registry)
        wl_registry_destroy(std::exchange(registry, nullptr));
    if (display) {
        // The destroy requests are still buffered here; closing the connection would not send
        // them.
        wl_display_flush(display);
        wl_display_disconnect(std::exchange(display, nullptr));
    }
}

// Does nothing for an output already watched, so it can be called again to replace a power object
// that failed.
void WaylandDisplaySwitch::watchPower(Output &output)
{
    if (output.power || !manager)
        return;
    output.power = zwlr_output_power_manager_v1_get_output_power(manager, output.output);
    zwlr_output_power_v1_add_listener(output.power, &WaylandRegistryEvents::powerEvents, &output);
}

WaylandDisplaySwitch::Output *WaylandDisplaySwitch::windowOutput()
{
    // Handles events already queued, without waiting for new ones. This can remove outputs, so a
    // pointer from an earlier call must not be used after this one.
    if (display)
        wl_display_dispatch_pending(display);
    const QString name = outputName ? outputName() : QString();
    const auto named = std::find_if(outputs.begin(), outputs.end(),
        [&name](const auto &output) { return !name.isEmpty() && output->name == name; });
    if (named != outputs.end())
        return named->get();
    // With two outputs and no matching name the answer is null rather than a guess, and sleep()
    // then does nothing.
    return outputs.size() == 1 ? outputs.front().get() : nullptr;
}

std::optional<bool> WaylandDisplaySwitch::windowOutputOn()
{
    const Output *output = windowOutput();
    return output ? output->on : std::nullopt;
}

// Only queues the request; the caller has to flush. Without a power manager nothing is sent and
// the record stays as it was.
void WaylandDisplaySwitch::setMode(Output &output, bool on)
{
    watchPower(output);
    if (!output.power)
        return;
    zwlr_output_power_v1_set_mode(
        output.power, on ? ZWLR_OUTPUT_POWER_V1_MODE_ON : ZWLR_OUTPUT_POWER_V1_MODE_OFF);
    output.offByUs = !on;
    // Taken as done until the compositor says otherwise, so that a wake
    // before its answer asks nothing twice.
    output.on = on;
}

void WaylandDisplaySwitch::sleep()
{
    if (Output *output = windowOutput()) {
        setMode(*output, false);
        flush();
    }
}

void WaylandDisplaySwitch::wake()
{
    Output *window = windowOutput();
    bool asked = false;
    for (auto &output : outputs) {
        // An empty optional does not equal false, so an output whose mode is unknown does not
        // count as off.
        const bool reportedOff = output->on == false;
        // If the window was on A at sleep() and is on B now, A is switched on because we turned it
        // off, and B only if it is reported off.
        if (output->offByUs || (output.get() == window && reportedOff)) {
            setMode(*output, true);
            asked = true;
        }
    }
    // Flushed after the loop and not inside it, because a failed flush disconnects and clears the
    // very list being walked.
    if (asked)
        flush();
}

// Meant for the notifier's signal, when the socket has data: wl_display_dispatch blocks while
// there is nothing to read or dispatch.
void WaylandDisplaySwitch::readEvents()
{
    if (!display)
        return;
    if (wl_display_dispatch(display) < 0)
        disconnect();
}

void WaylandDisplaySwitch::flush()
{
    // EAGAIN means the socket is full for now. The unsent requests stay buffered, so the
    // connection is kept.
    if (display && wl_display_flush(display) < 0 && errno != EAGAIN)
        disconnect();
}

} // namespace krova
