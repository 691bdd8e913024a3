/*
 * Turns the monitor off and on by one of several routes, which `makeDisplaySwitch` tries in turn
 * until one is usable. The DPMS switch records the server's settings at its first sleep and puts
 * them back in `giveBack`. The Mutter switch sets a D-Bus property and remembers whether it asked
 * for the off state itself. `wake` is written to be called repeatedly, so both switches check
 * first whether a request is needed.
 */
#include "display_switch.h"

#include "wayland_native.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#if defined(KROVA_HAS_WAYLAND)
#include "wayland_display_switch.h"
#endif
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

namespace krova {

DpmsDisplaySwitch::DpmsDisplaySwitch(_XDisplay *x11)
    : display(x11)
{ }

bool DpmsDisplaySwitch::available(_XDisplay *display)
{
    int eventBase = 0;
    int errorBase = 0;
    // The order matters: a null display stops here before Xlib would dereference it.
    return display && DPMSQueryExtension(display, &eventBase, &errorBase) && DPMSCapable(display);
}

// With DPMS disabled and timeouts of 600, 900 and 1200, the first call records those four values,
// zeroes the timeouts, enables DPMS and forces the display off. `wake` then forces it on and
// disables DPMS again, but the timeouts stay zero until `giveBack`.
void DpmsDisplaySwitch::sleep()
{
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    if (!DPMSInfo(display, &level, &enabled))
        return;
    // Recorded once only: a second sleep would read back the zeros set below and lose the real
    // timeouts.
    if (!found) {
        CARD16 standby = 0;
        CARD16 suspend = 0;
        CARD16 off = 0;
        if (!DPMSGetTimeouts(display, &standby, &suspend, &off))
            return;
        found = Found { enabled == True, standby, suspend, off };
    }
    DPMSSetTimeouts(display, 0, 0, 0);
    // A forced level is refused while DPMS is disabled.
    if (!enabled) {
        DPMSEnable(display);
        enabledBySleep = true;
    }
    if (level != DPMSModeOff)
        DPMSForceLevel(display, DPMSModeOff);
    // Xlib buffers requests, so without a flush they could sit unsent while the event loop is
    // idle.
    XFlush(display);
}

void DpmsDisplaySwitch::wake()
{
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    if (!DPMSInfo(display, &level, &enabled))
        return;
    // Asked every 30 s while awake: only a display that is not on costs a request.
    if (enabled && level != DPMSModeOn)
        DPMSForceLevel(display, DPMSModeOn);
    if (enabledBySleep) {
        // DPMS may have been disabled by someone else in the meantime, which leaves nothing to
        // undo but the flag.
        if (enabled)
            DPMSDisable(display);
        enabledBySleep = false;
    }
    XFlush(display);
}

void DpmsDisplaySwitch::giveBack()
{
    // Comes first because it may have to force the display on, which needs DPMS still enabled; the
    // lines below may disable it.
    wake();
    if (!found)
        return;
    DPMSSetTimeouts(display, found->standby, found->suspend, found->off);
    if (found->enabled)
        DPMSEnable(display);
    else
        DPMSDisable(display);
    // A later sleep records the settings afresh.
    found.reset();
    XFlush(display);
}

namespace {
const QString mutterService = QStringLiteral("org.gnome.Mutter.DisplayConfig");
const QString mutterPath = QStringLiteral("/org/gnome/Mutter/DisplayConfig");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString powerSaveMode = QStringLiteral("PowerSaveMode");
constexpr int powerSaveOn = 0;
constexpr int powerSaveOff = 3;

// The name of the screen the player's window is on, as Qt names screens.
QString windowScreenName()
{
    QScreen *screen = nullptr;
    if (QWindow *window = shownTopLevelWindow())
        screen = window->screen();
    else if (guiApplication())
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->name() : QString();
}
} // namespace

bool MutterDisplaySwitch::available()
{
    auto bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface()
        && bus.interface()->isServiceRegistered(mutterService).value();
}

void MutterDisplaySwitch::sleep()
{
    setPowerSaveMode(powerSaveOff);
    // Set without waiting for an answer, so the next wake sends its request whether or not the
    // monitors went off.
    offByUs = true;
}

void MutterDisplaySwitch::wake()
{
    // Clears the flag as it reads it: the first wake after a sleep switches on directly, and later
    // ones only look at the mode.
    if (std::exchange(offByUs, false)) {
        setPowerSaveMode(powerSaveOn);
        return;
    }
    // Asked every 30 s while awake: a look at the mode, and a request only
    // when the monitors save power (left so by a player that restarted).
    auto bus = QDBusConnection::sessionBus();
    // A child here is a question not yet answered, so a slow service never has more than one
    // pending.
    if (!bus.isConnected() || !looking->children().isEmpty())
        return;
    auto message = QDBusMessage::createMethodCall(
        mutterService, mutterPath, propertiesInterface, QStringLiteral("Get"));
    message << mutterService << powerSaveMode;
    // Owned by `looking`, so destroying the switch destroys the watcher too and the callback
    // cannot run with a dangling `this`.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), looking.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
        [this](QDBusPendingCallWatcher *answered) {
            answered->deleteLater();
            const QDBusPendingReply<QDBusVariant> reply = *answered;
            if (!reply.isError() && reply.value().variant().toInt() != powerSaveOn)
                setPowerSaveMode(powerSaveOn);
        });
}

void MutterDisplaySwitch::setPowerSaveMode(int mode)
{
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    auto message = QDBusMessage::createMethodCall(
        mutterService, mutterPath, propertiesInterface, QStringLiteral("Set"));
    // The value is wrapped in a QDBusVariant because the Set method of the properties interface
    // takes a variant, not a bare integer.
    message << mutterService << powerSaveMode << QVariant::fromValue(QDBusVariant(mode));
    // The answer says nothing the player could act on.
    message.setAutoStartService(false);
    bus.call(message, QDBus::NoBlock);
}

std::unique_ptr<DisplaySwitch> makeDisplaySwitch()
{
    if (auto *x11 = guiApplication()
            ? guiApplication()->nativeInterface<QNativeInterface::QX11Application>()
            : nullptr) {
        if (DpmsDisplaySwitch::available(x11->display()))
            return std::make_unique<DpmsDisplaySwitch>(x11->display());
    }
#if defined(KROVA_HAS_WAYLAND)
    // Also under XWayland, whose X server has no DPMS to offer.
    if (onWayland() || qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) {
        // A null result falls through to the Mutter check below.
        if (auto outputs = WaylandDisplaySwitch::connect(&windowScreenName))
            return outputs;
    }
#endif
    if (MutterDisplaySwitch::available())
        return std::make_unique<MutterDisplaySwitch>();
    return nullptr;
}

} // namespace krova
