#pragma once

#include <QString>
#include <memory>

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

private:
    _XDisplay *display;
    // DPMS must be enabled for a forced level to be accepted; when it was off
    // before, it is switched off again on waking so the server's own idle
    // timeouts stay as the desktop had them.
    bool enabledBySleep = false;
};

// The session's screensaver over D-Bus (org.freedesktop.ScreenSaver.SetActive),
// for sessions without DPMS such as Wayland desktops. Only a screensaver this
// switch activated is deactivated again, so a locked desktop is left alone.
class ScreenSaverDisplaySwitch final : public DisplaySwitch
{
public:
    void sleep() override;
    void wake() override;

private:
    void setActive(bool active);
    bool activated = false;
};

// The display switch of the running session: DPMS on an X11 server that has
// it, else the session's screensaver when there is a session bus, else none.
[[nodiscard]] std::unique_ptr<DisplaySwitch> makeDisplaySwitch();

} // namespace krova
