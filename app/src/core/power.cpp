#include "power.h"

#include "wake_lock.h"

#include <QPointer>

namespace krova {

QCoro::Task<> DevicePower::setAwake(WakeLockService *wakeLock, bool awake)
{
    Q_UNUSED(awake); // false enables too: the display is never sent to sleep here
    QPointer<WakeLockService> service(wakeLock);
    if (!service)
        co_return;
    try {
        co_await service->enable();
    } catch (...) {
        // A wake lock the platform refuses is not worth a message to anybody.
    }
}

QCoro::Task<> DevicePower::scheduleWake(std::optional<DateTime> at)
{
    Q_UNUSED(at);
    co_return;
}

QCoro::Task<> DevicePower::sleepNow()
{
    co_return;
}

QCoro::Task<bool> DevicePower::reboot()
{
    co_return false;
}

PowerControl::PowerControl(WakeLockService *service)
    : wakeLock(service)
{ }

void PowerControl::setAwake(bool awake)
{
    DevicePower::setAwake(wakeLock, awake);
}

void PowerControl::scheduleWake(std::optional<DateTime> at)
{
    DevicePower::scheduleWake(std::move(at));
}

void PowerControl::sleepNow()
{
    DevicePower::sleepNow();
}

QCoro::Task<bool> PowerControl::reboot()
{
    co_return co_await DevicePower::reboot();
}

} // namespace krova
