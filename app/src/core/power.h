#pragma once

#include "display_switch.h"
#include "models.h"
#include "scheduler.h"
#include "wake_lock.h"

#include <QPointer>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace krova {

// The power requests the player screen makes of the device, each by itself:
// keep the display awake (and switch it on if it sleeps), put it to sleep now,
// and reboot. No state of its own: the wake-lock service is the one the
// start-up bound and the display switch the one the session offers, both
// handed in by the caller and either possibly missing. A reboot is not carried
// out here, and `reboot` says so, upon which the screen restarts itself.
class DevicePower
{
public:
    // Asks the wake-lock service to keep the display awake, whatever `awake`
    // says, and when `awake` switches a sleeping display on. A failing or
    // missing service or display is silently ignored.
    static QCoro::Task<> setAwake(
        WakeLockService *wakeLock, bool awake, DisplaySwitch *display = nullptr);
    // Switches the display off; nothing when there is no display switch.
    static QCoro::Task<> sleepNow(DisplaySwitch *display);
    // Completes with true only when the device is going down: never, here.
    static QCoro::Task<bool> reboot();
};

// The power requests as the player screen makes them, so that tests can watch
// them, and the one scheduled wake-up: it forwards to DevicePower with the wake
// lock bound at start-up (none when its binding failed) and the session's
// display switch (none where the session has no way to switch the display).
// Owned by the composition root; UI thread.
class PowerControl
{
public:
    // Without a scheduler no wake-up can be armed; without a display switch the
    // display is never switched off, and a wake-up only takes the wake lock.
    explicit PowerControl(WakeLockService *wakeLock, Scheduler *scheduler = nullptr,
        std::unique_ptr<DisplaySwitch> display = {});
    virtual ~PowerControl();

    // How often a pending wake-up compares its time with the clock. The clock
    // may be set while the display sleeps (a device that booted with a wrong
    // time), and a platform timer cannot wait weeks anyway.
    static constexpr std::chrono::minutes wakeCheckPeriod { 1 };

    // Started and not waited for.
    virtual void setAwake(bool awake);
    // Replaces any earlier wake-up: at `at` (a time already past: at once) the
    // display is switched on and the wake lock taken again; none cancels it.
    virtual void scheduleWake(std::optional<DateTime> at);
    virtual void sleepNow();
    virtual QCoro::Task<bool> reboot();
    // An orderly stop: the display on and its settings given back to the
    // session.
    void giveBackDisplay();

    [[nodiscard]] bool wakeArmed() const { return wakeTimer != nullptr; }

private:
    void armWake(qint64 atMsecsSinceEpoch);
    void wakeUp();

    QPointer<WakeLockService> wakeLock;
    Scheduler *scheduler;
    std::unique_ptr<DisplaySwitch> display;
    std::unique_ptr<Timer> wakeTimer;
};

} // namespace krova
