#include "service_watchdog.h"

#include <cstdint>
#include <cstdlib>

#if defined(KROVA_HAS_SYSTEMD)
#include <systemd/sd-daemon.h>
#endif

namespace krova {

SystemdLink::SystemdLink()
{
#if defined(KROVA_HAS_SYSTEMD)
    const char *socket = std::getenv("NOTIFY_SOCKET");
    socketSet = socket && *socket;
    std::uint64_t usec = 0;
    // Also checks WATCHDOG_PID: a watchdog meant for a parent is not ours.
    if (socketSet && sd_watchdog_enabled(0, &usec) > 0)
        timeout = std::chrono::microseconds(usec);
#endif
}

void SystemdLink::notify(const char *state)
{
#if defined(KROVA_HAS_SYSTEMD)
    // A failure to reach the service manager changes nothing on the screen;
    // a watchdog that goes unfed ends the player, as it should.
    if (socketSet)
        sd_notify(0, state);
#else
    (void)state;
#endif
}

ServiceWatchdog::ServiceWatchdog(Scheduler &scheduler, ServiceManagerLink &link, QObject *parent)
    : QObject(parent)
    , clock(scheduler)
    , manager(link)
{ }

ServiceWatchdog::~ServiceWatchdog() = default;

void ServiceWatchdog::start()
{
    if (started || !manager.listening())
        return;
    started = true;
    frameAwaited = true;
    emit frameWanted();
}

void ServiceWatchdog::stopping()
{
    ticks.reset();
    frameAwaited = false;
    if (started)
        manager.notify("STOPPING=1");
}

void ServiceWatchdog::framePresented()
{
    if (!frameAwaited)
        return;
    frameAwaited = false;
    if (ready) {
        manager.notify("WATCHDOG=1");
        return;
    }
    ready = true;
    manager.notify("READY=1");
    const auto timeout = manager.watchdogTimeout();
    if (timeout.count() <= 0)
        return;
    // Half the timeout, as the service manager asks: one late frame is
    // forgiven, a second one is not.
    const auto period = std::max(std::chrono::milliseconds(1),
        std::chrono::duration_cast<std::chrono::milliseconds>(timeout / 2));
    ticks = clock.periodic(period, [this] { tick(); });
}

void ServiceWatchdog::tick()
{
    // A frame still awaited from the last tick: no ping for that one. Ask again.
    frameAwaited = true;
    emit frameWanted();
}

} // namespace krova
