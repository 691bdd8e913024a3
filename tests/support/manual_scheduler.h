#pragma once

#include "scheduler.h"

#include <QCoreApplication>
#include <algorithm>
#include <optional>
#include <vector>

namespace krova::test {

// Time that moves only when the test says so. Timers fire in the order they
// fall due on elapsed (monotonic) time; callbacks may start and cancel timers.
// The wall clock moves with elapsed time and can also be stepped on its own,
// as NTP or an administrator steps a real one.
class ManualScheduler final : public Scheduler
{
public:
    explicit ManualScheduler(Instant start = Instant(std::chrono::seconds(1'740'810'600)))
        : wallAtStart(start)
    { }

    std::unique_ptr<Timer> singleShot(
        std::chrono::milliseconds delay, std::function<void()> callback) override
    {
        return add(std::max(delay, std::chrono::milliseconds(0)), {}, std::move(callback));
    }
    std::unique_ptr<Timer> periodic(
        std::chrono::milliseconds period, std::function<void()> callback) override
    {
        return add(period, period, std::move(callback));
    }
    Instant now() const override { return wallAtStart + (clock - steadyStart) + wallStep; }
    SteadyInstant steadyNow() const override { return clock; }

    // Moves both clocks forward, firing every timer that falls due on the way,
    // and lets the event loop deliver what those timers started.
    void advance(std::chrono::milliseconds step)
    {
        const SteadyInstant end = clock + step;
        QCoreApplication::processEvents();
        while (auto entry = nextDue(end)) {
            clock = std::max(clock, entry->due);
            if (entry->period.count() > 0)
                entry->due += entry->period;
            else
                entry->cancelled = true;
            auto callback = entry->callback; // the callback may cancel its own timer
            callback();
            QCoreApplication::processEvents();
        }
        clock = end;
    }

    // Sets the wall clock `delta` ahead (or back): elapsed time does not move
    // and no timer fires.
    void stepWallClock(std::chrono::milliseconds delta) { wallStep += delta; }

    // How long until the next timer falls due; none without timers.
    [[nodiscard]] std::optional<std::chrono::milliseconds> untilNextTimer() const
    {
        std::optional<std::chrono::milliseconds> next;
        for (const auto &entry : entries) {
            if (entry->cancelled)
                continue;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(entry->due - clock, std::chrono::microseconds(0)));
            if (!next || left < *next)
                next = left;
        }
        return next;
    }

    [[nodiscard]] int activeTimers() const
    {
        return int(std::count_if(
            entries.begin(), entries.end(), [](const auto &entry) { return !entry->cancelled; }));
    }
    [[nodiscard]] int activePeriodicTimers() const
    {
        return int(std::count_if(entries.begin(), entries.end(),
            [](const auto &entry) { return !entry->cancelled && entry->period.count() > 0; }));
    }

private:
    struct Entry
    {
        SteadyInstant due;
        std::chrono::milliseconds period;
        std::function<void()> callback;
        bool cancelled = false;
        quint64 order = 0;
    };
    class Handle final : public Timer
    {
    public:
        explicit Handle(std::shared_ptr<Entry> timer)
            : entry(std::move(timer))
        { }
        ~Handle() override { entry->cancelled = true; }

    private:
        std::shared_ptr<Entry> entry;
    };

    std::unique_ptr<Timer> add(std::chrono::milliseconds delay, std::chrono::milliseconds period,
        std::function<void()> callback)
    {
        auto entry = std::make_shared<Entry>(
            Entry { clock + delay, period, std::move(callback), false, ++counter });
        entries.push_back(entry);
        return std::make_unique<Handle>(entry);
    }

    std::shared_ptr<Entry> nextDue(SteadyInstant end)
    {
        std::erase_if(entries, [](const auto &entry) { return entry->cancelled; });
        std::shared_ptr<Entry> next;
        for (const auto &entry : entries) {
            if (entry->due <= end
                && (!next || entry->due < next->due
                    || (entry->due == next->due && entry->order < next->order)))
                next = entry;
        }
        return next;
    }

    // An arbitrary start of elapsed time, far from the wall clock's numbers.
    static constexpr SteadyInstant steadyStart { std::chrono::hours(1000) };
    const Instant wallAtStart;
    SteadyInstant clock = steadyStart;
    std::chrono::microseconds wallStep { 0 };
    std::vector<std::shared_ptr<Entry>> entries;
    quint64 counter = 0;
};

} // namespace krova::test
