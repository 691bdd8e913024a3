#include "display_switch.h"
#include "power.h"
#include "support/gui_toolkit.h"
#include "support/player_screen_rig.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QTest>

// Xlib's macros last, after every Qt header.
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

using namespace krova;
using namespace krova::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// The server's view of the monitor, read on a connection of its own, as
// `xset q` would. The player's own connection is synced first, so that every
// request it made has been carried out.
class Monitor
{
public:
    Monitor()
        : observer(XOpenDisplay(nullptr))
    { }
    ~Monitor()
    {
        if (observer)
            XCloseDisplay(observer);
    }
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;

    [[nodiscard]] bool connected() const { return observer != nullptr; }
    [[nodiscard]] QString state() const
    {
        if (auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
            XSync(x11->display(), False);
        CARD16 level = 0;
        BOOL enabled = False;
        if (!DPMSInfo(observer, &level, &enabled))
            return QStringLiteral("no DPMS");
        const char *names[] = { "On", "Standby", "Suspend", "Off" };
        return QString::fromLatin1(level < 4 ? names[level] : "?")
            + (enabled ? QString() : QStringLiteral(", DPMS disabled"));
    }
    void disableDpms() const
    {
        DPMSDisable(observer);
        XSync(observer, False);
    }
    void enableDpms() const
    {
        DPMSEnable(observer);
        XSync(observer, False);
    }
    // The server's own idle timeouts, "standby/suspend/off" in seconds.
    [[nodiscard]] QString timeouts() const
    {
        if (auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
            XSync(x11->display(), False);
        CARD16 standby = 0;
        CARD16 suspend = 0;
        CARD16 off = 0;
        if (!DPMSGetTimeouts(observer, &standby, &suspend, &off))
            return QStringLiteral("none");
        return QStringLiteral("%1/%2/%3").arg(standby).arg(suspend).arg(off);
    }
    void setTimeouts(CARD16 standby, CARD16 suspend, CARD16 off) const
    {
        DPMSSetTimeouts(observer, standby, suspend, off);
        XSync(observer, False);
    }

private:
    Display *observer;
};

// The player screen with the power control the composition root makes: the
// session's display switch, with the manual clock.
using Rig = ScreenRig<PowerControl>;
std::shared_ptr<PowerControl> sessionPower(Scheduler &clock)
{
    return std::make_shared<PowerControl>(nullptr, &clock, makeDisplaySwitch());
}

Json emptyProgram(const Rig &rig, std::chrono::seconds wakeIn, int revision)
{
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(rig.clock.now());
    const auto wake
        = QDateTime::fromMSecsSinceEpoch((now.time_since_epoch() + wakeIn).count(), Qt::UTC);
    return { { "revision", revision }, { "nextWakeAt", wake.toString(Qt::ISODate).toStdString() } };
}

} // namespace

class TestDisplayPower : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qmlRegisterType<ProbeView>("KrovaTest", 1, 0, "ProbeView");
        QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
        QVERIFY2(Monitor().connected(), "no X display");
        QCOMPARE(Monitor().state(), QString("On"));
    }

    void monitorFollowsTheProgram_data()
    {
        QTest::addColumn<bool>("dpmsDisabled");
        QTest::addRow("DPMS enabled") << false;
        // As on many kiosks: the player enables it to sleep and gives it back.
        QTest::addRow("DPMS disabled by the desktop") << true;
    }
    void monitorFollowsTheProgram()
    {
        QFETCH(bool, dpmsDisabled);
        const Monitor monitor;
        if (dpmsDisabled)
            monitor.disableDpms();
        const QString on = dpmsDisabled ? QString("On, DPMS disabled") : QString("On");
        Rig rig(sessionPower);
        QCOMPARE(monitor.state(), on);

        // Out of hours: the program empties and names its next wake time.
        rig.answer(emptyProgram(rig, 8h, 1));
        rig.clock.advance(19'999ms);
        QCOMPARE(monitor.state(), on);
        rig.clock.advance(1ms);
        QCOMPARE(monitor.state(), QString("Off"));

        // Items come back: on at once.
        rig.poll({ { "revision", 2 }, { "items", { item("a") } } });
        QCOMPARE(monitor.state(), on);

        // Empty again; the wake time moves while the monitor is off.
        rig.poll(emptyProgram(rig, 8h, 3));
        rig.clock.advance(20s);
        QCOMPARE(monitor.state(), QString("Off"));
        rig.poll(emptyProgram(rig, 2h, 4));
        rig.clock.advance(2h - 1ms);
        QCOMPARE(monitor.state(), QString("Off"));
        rig.clock.advance(1ms);
        QCOMPARE(monitor.state(), on);
    }

    // A player that restarts while it has the display off: the next one
    // switches it on, and the server's own timeouts must not blank it again.
    // An orderly stop gives the desktop back what it had.
    void restartWhileOffKeepsTheDisplayOn_data()
    {
        QTest::addColumn<bool>("dpmsDisabled");
        QTest::addRow("DPMS enabled") << false;
        QTest::addRow("DPMS disabled by the desktop") << true;
    }
    void restartWhileOffKeepsTheDisplayOn()
    {
        QFETCH(bool, dpmsDisabled);
        const Monitor monitor;
        monitor.setTimeouts(600, 600, 600);
        if (dpmsDisabled)
            monitor.disableDpms();
        else
            monitor.enableDpms();
        const QString on = dpmsDisabled ? QString("On, DPMS disabled") : QString("On");
        {
            Rig rig(sessionPower);
            rig.answer(emptyProgram(rig, 8h, 1));
            rig.clock.advance(20s);
            QCOMPARE(monitor.state(), QString("Off"));
            QCOMPARE(monitor.timeouts(), QString("0/0/0"));
            // Gone without an orderly stop, as in a crash.
        }
        {
            Rig rig(sessionPower);
            rig.answer({ { "revision", 1 }, { "items", { item("a") } } });
            QCOMPARE(monitor.state().left(2), QString("On"));
            QCOMPARE(monitor.timeouts(), QString("0/0/0"));
        }

        monitor.setTimeouts(600, 600, 600);
        if (dpmsDisabled)
            monitor.disableDpms();
        else
            monitor.enableDpms();
        ManualScheduler clock;
        auto power = sessionPower(clock);
        power->sleepNow();
        QCOMPARE(monitor.state(), QString("Off"));
        QCOMPARE(monitor.timeouts(), QString("0/0/0"));
        power->giveBackDisplay();
        QCOMPARE(monitor.state(), on);
        QCOMPARE(monitor.timeouts(), QString("600/600/600"));
        // Leave the server as the other tests expect it.
        monitor.enableDpms();
    }
};

QTEST_MAIN(TestDisplayPower)
#include "tst_display_power.moc"
