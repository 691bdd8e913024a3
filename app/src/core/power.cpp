#include "power.h"

#include <QDateTime>
#include <QPointer>
#include <algorithm>

namespace krova {

QCoro::Task<> DevicePower::setAwake(WakeLockService *wakeLock, bool awake, DisplaySwitch *display)
{
    // Items are back, or a wake-up is due: the display comes on before anything else.
    if (awake && display)
        display->wake();
    // false enables too: the wake lock only ever keeps the display from the
    // desktop's idle timeout; sleeping is sleepNow's job.
    QPointer<WakeLockService> service(wakeLock);
    if (!service)
        co_return;
    try {
        co_await service->enable();
    } catch (...) {
        // A wake lock the platform refuses is not worth a message to anybody.
    }
}

QCoro::Task<> DevicePower::sleepNow(DisplaySwitch *display)
{
    if (display)
        display->sleep();
    co_return;
}

QCoro::Task<bool> DevicePower::reboot()
{
    co_return false;
}

PowerControl::PowerControl(
    WakeLockService *service, Scheduler *clock, std::unique_ptr<DisplaySwitch> displaySwitch)
    : wakeLock(service)
    , scheduler(clock)
    , display(std::move(displaySwitch))
{ }

PowerControl::~PowerControl() = default;

void PowerControl::setAwake(bool awake)
{
    DevicePower::setAwake(wakeLock, awake, display.get());
}

void PowerControl::scheduleWake(std::optional<DateTime> at)
{
    wakeTimer.reset();
    if (!at || !scheduler || !at->toQDateTime().isValid())
        return;
    // Milliseconds since the epoch, not Instant: six-digit years overflow
    // microseconds, and a wake-up that far ahead is simply never due.
    armWake(at->toQDateTime().toMSecsSinceEpoch());
}

void PowerControl::armWake(qint64 atMsecsSinceEpoch)
{
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(scheduler->now());
    const std::chrono::milliseconds left(atMsecsSinceEpoch - now.time_since_epoch().count());
    if (left <= std::chrono::milliseconds::zero()) {
        // Due already: at the next turn of the event loop, not inside the
        // caller's synchronisation.
        wakeTimer = scheduler->singleShot(std::chrono::milliseconds::zero(), [this] { wakeUp(); });
        return;
    }
    const auto step = std::min<std::chrono::milliseconds>(left, wakeCheckPeriod);
    wakeTimer
        = scheduler->singleShot(step, [this, atMsecsSinceEpoch] { armWake(atMsecsSinceEpoch); });
}

void PowerControl::wakeUp()
{
    wakeTimer.reset();
    DevicePower::setAwake(wakeLock, true, display.get());
}

void PowerControl::sleepNow()
{
    DevicePower::sleepNow(display.get());
}

void PowerControl::giveBackDisplay()
{
    wakeTimer.reset();
    if (display)
        display->giveBack();
}

QCoro::Task<bool> PowerControl::reboot()
{
    co_return co_await DevicePower::reboot();
}

} // namespace krova
