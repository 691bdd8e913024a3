#include "power.h"
#include "support/manual_scheduler.h"
#include "wake_lock.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDateTime>
#include <QTest>
#include <limits>
#include <qcoro/qcorotask.h>

using namespace krova;
using namespace krova::test;
using namespace std::chrono_literals;

namespace {

class CountingWakeLock final : public WakeLockService
{
public:
    QCoro::Task<> enable() override
    {
        ++enables;
        if (refuse)
            throw WakeLockError("refused");
        co_return;
    }
    int enables = 0;
    bool refuse = false;
};

class DisplayLog final : public DisplaySwitch
{
public:
    void sleep() override { calls << "sleep"; }
    void wake() override { calls << "wake"; }
    QStringList take() { return std::exchange(calls, {}); }
    QStringList calls;
};

// The manual clock, holding timers to what the platform's can wait: Qt counts
// milliseconds in an int, about 24.8 days.
class PlatformLimitedClock final : public Scheduler
{
public:
    std::unique_ptr<Timer> singleShot(
        std::chrono::milliseconds delay, std::function<void()> callback) override
    {
        longest = std::max(longest, delay);
        return clock.singleShot(delay, std::move(callback));
    }
    std::unique_ptr<Timer> periodic(
        std::chrono::milliseconds period, std::function<void()> callback) override
    {
        longest = std::max(longest, period);
        return clock.periodic(period, std::move(callback));
    }
    Instant now() const override { return clock.now(); }
    SteadyInstant steadyNow() const override { return clock.steadyNow(); }
    [[nodiscard]] bool withinPlatformLimit() const
    {
        return longest.count() <= std::numeric_limits<int>::max();
    }

    ManualScheduler clock;
    std::chrono::milliseconds longest { 0 };
};

// A power control with a logged display, a counted wake lock and a manual clock.
struct PowerRig
{
    CountingWakeLock wakeLock;
    PlatformLimitedClock clock;
    DisplayLog *display = nullptr;
    PowerControl power { &wakeLock, &clock, [this] {
                            auto log = std::make_unique<DisplayLog>();
                            display = log.get();
                            return log;
                        }() };

    // `offset` from the clock's now, as a UTC instant or a device-local time.
    [[nodiscard]] DateTime at(std::chrono::milliseconds offset, bool local = false) const
    {
        const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(clock.now());
        auto when
            = QDateTime::fromMSecsSinceEpoch((now.time_since_epoch() + offset).count(), Qt::UTC);
        return { local ? when.toLocalTime() : when, 0 };
    }
    void advance(std::chrono::milliseconds step) { clock.clock.advance(step); }
};

// Stands in for the desktop's screensaver on a private session bus.
class FakeScreenSaver : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public slots:
    uint Inhibit(const QString &application, const QString &reason)
    {
        inhibits.append(application + ": " + reason);
        return 42;
    }
    void UnInhibit(uint cookie) { released.append(cookie); }

public:
    QStringList inhibits;
    QList<uint> released;
};

// Stands in for GNOME's session manager on a private session bus.
class FakeSessionManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.SessionManager")
public slots:
    uint Inhibit(const QString &application, uint toplevel, const QString &reason, uint flags)
    {
        inhibits.append(
            QStringLiteral("%1 %2 %3: %4").arg(application).arg(toplevel).arg(flags).arg(reason));
        return 7;
    }
    void Uninhibit(uint cookie) { released.append(cookie); }

public:
    QStringList inhibits;
    QList<uint> released;
};

// Stands in for GNOME's display configuration: its power-saving mode.
class FakeMutter : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.Mutter.DisplayConfig")
    Q_PROPERTY(int PowerSaveMode READ powerSaveMode WRITE setPowerSaveMode)

public:
    [[nodiscard]] int powerSaveMode() const { return mode; }
    void setPowerSaveMode(int wanted)
    {
        mode = wanted;
        writes.append(wanted);
    }

    int mode = 0;
    QList<int> writes;
};

// Registers a fake service on the session bus for the life of a test.
class OnBus
{
public:
    OnBus(QObject *fake, const QString &service, const QString &path,
        QDBusConnection::RegisterOptions what)
        : bus(QDBusConnection::sessionBus())
        , service(service)
        , path(path)
    {
        registered = bus.registerObject(path, fake, what) && bus.registerService(service);
    }
    ~OnBus()
    {
        bus.unregisterService(service);
        bus.unregisterObject(path);
    }
    OnBus(const OnBus &) = delete;
    OnBus &operator=(const OnBus &) = delete;

    bool registered = false;

private:
    QDBusConnection bus;
    QString service;
    QString path;
};

// QCoro::waitFor never returns when the task throws, so catch inside.
bool failsWithWakeLockError(QCoro::Task<> task)
{
    bool failed = false;
    QCoro::waitFor([](QCoro::Task<> inner, bool &flag) -> QCoro::Task<> {
        try {
            co_await std::move(inner);
        } catch (const WakeLockError &) {
            flag = true;
        }
    }(std::move(task), failed));
    return failed;
}

} // namespace

class TestPower : public QObject
{
    Q_OBJECT

private slots:
    void setAwakeEnablesWhateverItsArgument()
    {
        CountingWakeLock wakeLock;
        QCoro::waitFor(DevicePower::setAwake(&wakeLock, true));
        QCoro::waitFor(DevicePower::setAwake(&wakeLock, false));
        QCOMPARE(wakeLock.enables, 2);
    }

    void failuresStaySilent()
    {
        CountingWakeLock wakeLock;
        wakeLock.refuse = true;
        QCoro::waitFor(DevicePower::setAwake(&wakeLock, true));
        QCoro::waitFor(DevicePower::setAwake(nullptr, true));
        QCOMPARE(wakeLock.enables, 1);
    }

    void displayFollowsTheRequests()
    {
        PowerRig rig;
        rig.power.setAwake(true);
        rig.power.setAwake(false);
        QCOMPARE(rig.display->take(), QStringList { "wake" });
        QCOMPARE(rig.wakeLock.enables, 2);
        rig.power.sleepNow();
        QCOMPARE(rig.display->take(), QStringList { "sleep" });
        // Items come back: the display is switched on with the wake lock.
        rig.power.setAwake(true);
        QCOMPARE(rig.display->take(), QStringList { "wake" });
        QCOMPARE(rig.wakeLock.enables, 3);

        // Where the session has no display switch, sleeping does nothing at all.
        PowerControl bare(nullptr, &rig.clock);
        bare.sleepNow();
        bare.setAwake(true);
        bare.scheduleWake(rig.at(-1s));
        rig.advance(0ms);
    }

    void wakeUpComesAtItsTime_data()
    {
        QTest::addColumn<qint64>("offsetMs");
        QTest::addColumn<bool>("local");
        QTest::addRow("in ten hours") << qint64(10 * 3600'000) << false;
        QTest::addRow("in 30 days, past a 32-bit millisecond timer")
            << qint64(30LL * 24 * 3600'000) << false;
        QTest::addRow("device-local, in nine hours") << qint64(9 * 3600'000) << true;
        QTest::addRow("now") << qint64(0) << false;
        QTest::addRow("an hour ago") << qint64(-3600'000) << false;
    }
    void wakeUpComesAtItsTime()
    {
        QFETCH(qint64, offsetMs);
        QFETCH(bool, local);
        const std::chrono::milliseconds offset(offsetMs);
        PowerRig rig;
        rig.power.sleepNow();
        rig.display->take();
        rig.power.scheduleWake(rig.at(offset, local));
        if (offset > 0ms) {
            rig.advance(offset - 1ms);
            QCOMPARE(rig.display->calls, QStringList());
            QCOMPARE(rig.wakeLock.enables, 0);
            rig.advance(1ms);
        } else {
            // Not inside the caller's call, but at the next turn of the loop.
            QCOMPARE(rig.display->calls, QStringList());
            rig.advance(0ms);
        }
        QCOMPARE(rig.display->take(), QStringList { "wake" });
        QCOMPARE(rig.wakeLock.enables, 1);
        QVERIFY(!rig.power.wakeArmed());
        QVERIFY(rig.clock.withinPlatformLimit());
        rig.advance(std::chrono::hours(24 * 60));
        QCOMPARE(rig.display->calls, QStringList());
    }

    void newWakeTimeReplacesTheOld_data()
    {
        QTest::addColumn<int>("firstHours");
        QTest::addColumn<int>("secondHours");
        QTest::addRow("earlier") << 8 << 2;
        QTest::addRow("later") << 2 << 8;
        QTest::addRow("the same again") << 5 << 5;
    }
    void newWakeTimeReplacesTheOld()
    {
        QFETCH(int, firstHours);
        QFETCH(int, secondHours);
        PowerRig rig;
        rig.power.sleepNow();
        rig.display->take();
        rig.power.scheduleWake(rig.at(std::chrono::hours(firstHours)));
        rig.advance(1h);
        // The program's next wake time changes while the display sleeps.
        rig.power.scheduleWake(rig.at(std::chrono::hours(secondHours - 1)));
        rig.advance(std::chrono::hours(secondHours - 1) - 1ms);
        QCOMPARE(rig.display->calls, QStringList());
        rig.advance(1ms);
        QCOMPARE(rig.display->take(), QStringList { "wake" });
        rig.advance(24h);
        QCOMPARE(rig.display->calls, QStringList());
    }

    void noneCancelsTheWakeUp()
    {
        PowerRig rig;
        rig.power.scheduleWake(rig.at(1h));
        QVERIFY(rig.power.wakeArmed());
        rig.power.scheduleWake(std::nullopt);
        QVERIFY(!rig.power.wakeArmed());
        QCOMPARE(rig.clock.clock.activeTimers(), 0);
        rig.advance(48h);
        QCOMPARE(rig.display->calls, QStringList());
        QCOMPARE(rig.wakeLock.enables, 0);
    }

    void rebootIsNotCarriedOut() { QCOMPARE(QCoro::waitFor(DevicePower::reboot()), false); }

    void screenSaverIsInhibitedOnce()
    {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("no session bus (run under dbus-run-session)");
        FakeScreenSaver screenSaver;
        const OnBus onBus(&screenSaver, "org.freedesktop.ScreenSaver",
            "/org/freedesktop/ScreenSaver", QDBusConnection::ExportAllSlots);
        QVERIFY(onBus.registered);
        {
            ScreenSaverInhibitor inhibitor;
            QCoro::waitFor(DevicePower::setAwake(&inhibitor, true));
            QCoro::waitFor(DevicePower::setAwake(&inhibitor, true));
            QCOMPARE(screenSaver.inhibits.size(), 1);
            QVERIFY(screenSaver.inhibits[0].startsWith("krova player: "));
        }
        QTRY_COMPARE(screenSaver.released, QList<uint> { 42 });
    }

    // GNOME has no screensaver service; its session manager keeps it from
    // going idle (flag 8) for as long as the inhibitor lives.
    void gnomeSessionIsInhibitedOnce()
    {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("no session bus (run under dbus-run-session)");
        QVERIFY(!GnomeSessionInhibitor::available());
        FakeSessionManager session;
        const OnBus onBus(&session, "org.gnome.SessionManager", "/org/gnome/SessionManager",
            QDBusConnection::ExportAllSlots);
        QVERIFY(onBus.registered);
        QVERIFY(GnomeSessionInhibitor::available());
        {
            GnomeSessionInhibitor inhibitor;
            QCoro::waitFor(DevicePower::setAwake(&inhibitor, true));
            QCoro::waitFor(DevicePower::setAwake(&inhibitor, true));
            QCOMPARE(session.inhibits, QStringList { "krova player 0 8: showing signage content" });
        }
        QTRY_COMPARE(session.released, QList<uint> { 7 });
    }

    void gnomeSwitchesMonitorsWithoutTheScreensaver()
    {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("no session bus (run under dbus-run-session)");
        // The session's switch on a GNOME bus, not a Wayland compositor's.
        qunsetenv("WAYLAND_DISPLAY");
        FakeMutter mutter;
        const OnBus onBus(&mutter, "org.gnome.Mutter.DisplayConfig",
            "/org/gnome/Mutter/DisplayConfig", QDBusConnection::ExportAllProperties);
        QVERIFY(onBus.registered);
        auto display = makeDisplaySwitch();
        QVERIFY(dynamic_cast<MutterDisplaySwitch *>(display.get()));

        // Monitors on: waking only looks. Had it written, the sleep's write
        // would not be the first.
        display->wake();
        display->sleep();
        QTRY_COMPARE(mutter.writes, QList<int> { 3 });
        display->wake();
        QTRY_COMPARE(mutter.writes, (QList<int> { 3, 0 }));

        // A player restarted while the monitors saved power switches them on
        // at its first wake.
        mutter.mode = 3;
        display = makeDisplaySwitch();
        display->wake();
        QTRY_COMPARE(mutter.writes, (QList<int> { 3, 0, 0 }));
    }

    void missingSessionServicesAreSwallowed()
    {
        // Nobody provides the services on this bus (or there is no bus at
        // all): the inhibitor says so, DevicePower keeps it to itself, and
        // there is no display switch to make.
        ScreenSaverInhibitor inhibitor;
        QVERIFY(failsWithWakeLockError(inhibitor.enable()));
        QCoro::waitFor(DevicePower::setAwake(&inhibitor, true));
        qunsetenv("WAYLAND_DISPLAY");
        QVERIFY(!MutterDisplaySwitch::available());
        QVERIFY(!makeDisplaySwitch());
        MutterDisplaySwitch display;
        display.sleep();
        display.wake();
    }
};

QTEST_GUILESS_MAIN(TestPower)
#include "tst_power.moc"
