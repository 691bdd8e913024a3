#pragma once

#include "display_switch.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;
struct wl_display;
struct wl_registry;
struct zwlr_output_power_manager_v1;

namespace krova {

// Switches outputs through a Wayland compositor's output power protocol, as
// wlroots compositors (sway, labwc, wayfire, cage) offer it, on a connection
// of its own so that it never waits on Qt's. It switches the output the
// player's window is on, named as Qt names screens; with one output that
// output whatever its name. The compositor's answers are read as they come,
// so a restarted player knows an output it left off. A compositor that goes
// away leaves a switch that does nothing. UI thread.
class WaylandDisplaySwitch final : public DisplaySwitch
{
public:
    using OutputName = std::function<QString()>;

    // Null when no compositor answers at WAYLAND_DISPLAY or it has no
    // output power manager.
    [[nodiscard]] static std::unique_ptr<WaylandDisplaySwitch> connect(OutputName windowOutput);
    ~WaylandDisplaySwitch() override;
    WaylandDisplaySwitch(const WaylandDisplaySwitch &) = delete;
    WaylandDisplaySwitch &operator=(const WaylandDisplaySwitch &) = delete;

    void sleep() override;
    // Switches on what this switch turned off, and the window's output when
    // the compositor says it is off; an output that is on costs no request.
    void wake() override;

    // What the compositor last said of the window's output: on, off, or not
    // known yet.
    [[nodiscard]] std::optional<bool> windowOutputOn();

    struct Output;

private:
    explicit WaylandDisplaySwitch(OutputName windowOutput);

    Output *windowOutput();
    void watchPower(Output &output);
    void setMode(Output &output, bool on);
    void readEvents();
    void flush();
    void disconnect();

    OutputName outputName;
    wl_display *display = nullptr;
    wl_registry *registry = nullptr;
    zwlr_output_power_manager_v1 *manager = nullptr;
    std::uint32_t managerGlobal = 0;
    std::vector<std::unique_ptr<Output>> outputs;
    std::unique_ptr<QSocketNotifier> incoming;

    friend struct WaylandRegistryEvents;
};

} // namespace krova
