#pragma once

#include "models.h"
#include "scheduler.h"

#include <chrono>
#include <memory>
#include <optional>

namespace krova {

class PowerControl;

// Decides the display's power for one player screen from what its program
// wants: while there are items to play the display is kept awake, asked again
// every keepAwakePeriod; once the program has none it may sleep after
// sleepDelay, and a wake-up is armed for the program's next wake time. The
// screen reports every change of its program; a return to the foreground
// asserts the awake state again. Borrows the power control and the clock,
// which outlive it; its timers end with it. UI thread.
class ScreenPower
{
public:
    static constexpr std::chrono::seconds keepAwakePeriod { 30 };
    static constexpr std::chrono::seconds sleepDelay { 20 };

    ScreenPower(PowerControl &power, Scheduler &scheduler);
    ~ScreenPower();
    ScreenPower(const ScreenPower &) = delete;
    ScreenPower &operator=(const ScreenPower &) = delete;

    // What the program wants now: items to play (a screen without a program
    // yet counts as having some), and when to wake without them.
    void update(bool itemsToPlay, std::optional<DateTime> nextWakeAt);
    // The application came back to the foreground.
    void resumed();

    // None until the first update.
    [[nodiscard]] std::optional<bool> awake() const { return _awake; }

private:
    PowerControl &power;
    Scheduler &scheduler;
    std::optional<bool> _awake;
    std::unique_ptr<Timer> keepAwakeTimer;
    std::unique_ptr<Timer> sleepTimer;
};

} // namespace krova
