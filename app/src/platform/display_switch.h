#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

struct _XDisplay;

namespace krova {

// Switches the physical display off and on through the display server. Both
// calls are requests that nobody waits for: a server that refuses, or is not
// there, leaves the display as it was and says nothing. UI thread.
class DisplaySwitch
{
public:
    virtual ~DisplaySwitch() = default;

    virtual void sleep() = 0;
    // Switches on a display that is off; one that is on stays as it is.
    virtual void wake() = 0;
    // An orderly stop: the display on, and the server's own settings as they
    // were before the player took them over.
    virtual void giveBack() { wake(); }
};

// An X11 server's DPMS extension: off is forced, not waited for. The X
// connection is borrowed and must outlive the switch.
class DpmsDisplaySwitch final : public DisplaySwitch
{
public:
    explicit DpmsDisplaySwitch(_XDisplay *display);

    // Whether the server has DPMS and can drive the monitor with it.
    [[nodiscard]] static bool available(_XDisplay *display);

    void sleep() override;
    void wake() override;
    void giveBack() override;

private:
    _XDisplay *display;
    // DPMS must be enabled for a forced level to be accepted; when it was off
    // before, it is switched off again on waking.
    bool enabledBySleep = false;
    // What the server had when the player first took DPMS over. Its idle
    // timeouts stay zero from then until an orderly stop: a player that
    // restarts while the display is off finds DPMS enabled and cannot tell
    // that the desktop had it disabled, and the server's timeouts would then
    // blank the display every few minutes after each wake.
    struct Found
    {
        bool enabled = false;
        quint16 standby = 0;
        quint16 suspend = 0;
        quint16 off = 0;
    };
    std::optional<Found> found;
};

// GNOME's own display power (org.gnome.Mutter.DisplayConfig's PowerSaveMode
// over the session bus), which blanks the monitors without starting the
// screensaver or locking the session. Waking switches on what this switch
// turned off, and a monitor the session reports in power saving.
class MutterDisplaySwitch final : public DisplaySwitch
{
public:
    // Whether the session bus has GNOME's display configuration service.
    [[nodiscard]] static bool available();

    void sleep() override;
    void wake() override;

private:
    void setPowerSaveMode(int mode);
    bool offByUs = false;
    // Parent of the pending look at the mode: its answer goes with the switch.
    std::unique_ptr<QObject> looking = std::make_unique<QObject>();
};

// The display switch of the running session: DPMS on an X11 server that has
// it, else the Wayland compositor's output power, else GNOME's display power,
// else none: the screen then shows its black standby view with the monitor
// on. A screensaver is never used, as activating one locks many desktops.
[[nodiscard]] std::unique_ptr<DisplaySwitch> makeDisplaySwitch();

} // namespace krova
