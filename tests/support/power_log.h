/*
 * Writes each power request into a list of strings, so that a test can compare a whole sequence at
 * once, and switches nothing. take() hands the list over and leaves it empty, so the next
 * comparison sees only later requests.
 */
#pragma once

#include "power.h"

#include <QDateTime>
#include <QStringList>
#include <utility>

namespace krova::test {

// Every power request, in order, as text; a reboot completes with `rebooting`.
class PowerLog final : public PowerControl
{
public:
    PowerLog()
        : PowerControl(nullptr)
    { }
    void setAwake(bool awake) override { calls << (awake ? "awake" : "not awake"); }
    void scheduleWake(std::optional<DateTime> at) override
    {
        calls << (at ? "wake at " + at->toQDateTime().toString(Qt::ISODate) : QString("no wake"));
    }
    void sleepNow() override { calls << "sleep"; }
    QCoro::Task<bool> reboot() override
    {
        calls << "reboot";
        co_return rebooting;
    }
    QStringList take() { return std::exchange(calls, {}); }

    QStringList calls;
    bool rebooting = false;
};

} // namespace krova::test
