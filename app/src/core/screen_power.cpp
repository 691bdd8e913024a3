#include "screen_power.h"

#include "power.h"

namespace krova {

ScreenPower::ScreenPower(PowerControl &powerControl, Scheduler &clock)
    : power(powerControl)
    , scheduler(clock)
{
    // A display that some other program or a power button switched off comes
    // back within one period.
    keepAwakeTimer = scheduler.periodic(keepAwakePeriod, [this] {
        if (_awake == true)
            power.setAwake(true);
    });
}

ScreenPower::~ScreenPower() = default;

void ScreenPower::update(bool itemsToPlay, std::optional<DateTime> nextWakeAt)
{
    if (_awake == itemsToPlay) {
        // The wake time may have moved with the program.
        if (!itemsToPlay)
            power.scheduleWake(nextWakeAt);
        return;
    }
    _awake = itemsToPlay;
    sleepTimer.reset();
    power.setAwake(itemsToPlay);
    if (itemsToPlay) {
        power.scheduleWake(std::nullopt);
        return;
    }
    power.scheduleWake(nextWakeAt);
    // Items that come back within the delay keep the display on.
    sleepTimer = scheduler.singleShot(sleepDelay, [this] {
        if (_awake == false)
            power.sleepNow();
    });
}

void ScreenPower::resumed()
{
    if (_awake == true)
        power.setAwake(true);
}

} // namespace krova
