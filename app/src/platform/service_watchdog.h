#pragma once

#include "scheduler.h"

#include <QObject>
#include <chrono>
#include <memory>

namespace krova {

// The line to the service manager that started the player, if any.
class ServiceManagerLink
{
public:
    virtual ~ServiceManagerLink() = default;

    // False when nobody listens (the player was started by hand or by a test).
    [[nodiscard]] virtual bool listening() const = 0;
    // The time after which the service manager gives up on a silent player;
    // zero when it does not watch.
    [[nodiscard]] virtual std::chrono::microseconds watchdogTimeout() const = 0;
    // Sends one state line ("READY=1", "WATCHDOG=1", ...).
    virtual void notify(const char *state) = 0;
};

// systemd's notification socket, as the environment names it (NOTIFY_SOCKET,
// WATCHDOG_USEC, WATCHDOG_PID). Read once, when made.
class SystemdLink final : public ServiceManagerLink
{
public:
    SystemdLink();

    [[nodiscard]] bool listening() const override { return socketSet; }
    [[nodiscard]] std::chrono::microseconds watchdogTimeout() const override { return timeout; }
    void notify(const char *state) override;

private:
    bool socketSet = false;
    std::chrono::microseconds timeout { 0 };
};

// Tells the service manager when the first screen has been drawn, and from then
// on that the player is alive: every half watchdog timeout it asks for one
// frame (frameWanted) and pings once that frame has been presented
// (framePresented). A ping thus needs both the UI thread, which runs the
// timer and receives the report, and the render loop, which draws the frame.
// A frame that has not come by the next tick costs that ping; two in a row
// and the service manager ends the player. Between pings nothing is asked
// of the window, so a still picture stays at rest. Does nothing while nobody
// listens. UI thread.
class ServiceWatchdog : public QObject
{
    Q_OBJECT
public:
    ServiceWatchdog(Scheduler &scheduler, ServiceManagerLink &link, QObject *parent = nullptr);
    ~ServiceWatchdog() override;

    // Asks for the first frame; the first frame presented after this makes
    // the player ready.
    void start();
    // Tells the service manager that the player is stopping on purpose.
    void stopping();

    [[nodiscard]] bool isReady() const { return ready; }

public slots:
    // A frame has reached the screen. Called on the UI thread.
    void framePresented();

signals:
    // The window should draw one frame and report it through framePresented.
    void frameWanted();

private:
    void tick();

    Scheduler &clock;
    ServiceManagerLink &manager;
    std::unique_ptr<Timer> ticks;
    bool started = false;
    bool ready = false;
    bool frameAwaited = false;
};

} // namespace krova
