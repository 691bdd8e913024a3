#pragma once

#include "models.h"
#include "wake_lock.h"

#include <QPointer>
#include <optional>
#include <qcoro/qcorotask.h>

namespace krova {

// The power requests the player screen makes of the device. Only keeping the
// display awake reaches the platform; a scheduled wake-up, an immediate sleep
// and a reboot are not carried out here, and `reboot` says so, upon which the
// screen restarts itself instead. No state of its own: the wake-lock service
// is the one the start-up bound, handed in by the caller.
class DevicePower
{
public:
    // Asks the wake-lock service to keep the display awake, whatever `awake`
    // says; a failing or missing service is silently ignored.
    static QCoro::Task<> setAwake(WakeLockService *wakeLock, bool awake);
    static QCoro::Task<> scheduleWake(std::optional<DateTime> at);
    static QCoro::Task<> sleepNow();
    // Completes with true only when the device is going down: never, here.
    static QCoro::Task<bool> reboot();
};

// The power requests as the player screen makes them, so that tests can watch
// them. Forwards to DevicePower with the wake lock bound at start-up (none when
// its binding failed).
class PowerControl
{
public:
    explicit PowerControl(WakeLockService *wakeLock);
    virtual ~PowerControl() = default;

    // Started and not waited for.
    virtual void setAwake(bool awake);
    virtual void scheduleWake(std::optional<DateTime> at);
    virtual void sleepNow();
    virtual QCoro::Task<bool> reboot();

private:
    QPointer<WakeLockService> wakeLock;
};

} // namespace krova
