#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>

namespace krova {

using Clock = std::chrono::system_clock;
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// A timer that runs its callback until it is destroyed; destroying it cancels
// it, also from inside its own callback.
class Timer
{
public:
    virtual ~Timer() = default;
};

// Every timer of the player goes through this, so that tests can run time by
// hand. Callbacks run on the UI thread, from the event loop.
class Scheduler
{
public:
    virtual ~Scheduler() = default;

    // Fires once after `delay` (zero or negative: at the next turn of the event loop).
    [[nodiscard]] virtual std::unique_ptr<Timer> singleShot(
        std::chrono::milliseconds delay, std::function<void()> callback)
        = 0;
    // Fires every `period`, the first time one period from now.
    [[nodiscard]] virtual std::unique_ptr<Timer> periodic(
        std::chrono::milliseconds period, std::function<void()> callback)
        = 0;
    // The current time.
    [[nodiscard]] virtual Instant now() const = 0;
};

// The scheduler of the running player: Qt timers and the system clock.
class SystemScheduler final : public Scheduler
{
public:
    [[nodiscard]] std::unique_ptr<Timer> singleShot(
        std::chrono::milliseconds delay, std::function<void()> callback) override;
    [[nodiscard]] std::unique_ptr<Timer> periodic(
        std::chrono::milliseconds period, std::function<void()> callback) override;
    [[nodiscard]] Instant now() const override;
};

} // namespace krova
