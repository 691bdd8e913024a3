#include "display_switch.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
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
    return display && DPMSQueryExtension(display, &eventBase, &errorBase) && DPMSCapable(display);
}

void DpmsDisplaySwitch::sleep()
{
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    if (!DPMSInfo(display, &level, &enabled))
        return;
    // A forced level is refused while DPMS is disabled.
    if (!enabled) {
        DPMSEnable(display);
        enabledBySleep = true;
    }
    if (level != DPMSModeOff)
        DPMSForceLevel(display, DPMSModeOff);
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
        if (enabled)
            DPMSDisable(display);
        enabledBySleep = false;
    }
    XFlush(display);
}

namespace {
const QString screenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString screenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
} // namespace

void ScreenSaverDisplaySwitch::sleep()
{
    setActive(true);
    activated = true;
}

void ScreenSaverDisplaySwitch::wake()
{
    if (!activated)
        return;
    setActive(false);
    activated = false;
}

void ScreenSaverDisplaySwitch::setActive(bool active)
{
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    auto message = QDBusMessage::createMethodCall(
        screenSaverService, screenSaverPath, screenSaverService, QStringLiteral("SetActive"));
    message << active;
    // The answer says nothing the player could act on.
    message.setAutoStartService(false);
    bus.call(message, QDBus::NoBlock);
}

std::unique_ptr<DisplaySwitch> makeDisplaySwitch()
{
    if (auto *x11
        = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
        if (DpmsDisplaySwitch::available(x11->display()))
            return std::make_unique<DpmsDisplaySwitch>(x11->display());
    }
    if (QDBusConnection::sessionBus().isConnected())
        return std::make_unique<ScreenSaverDisplaySwitch>();
    return nullptr;
}

} // namespace krova
