/*
 * Gets Qt's Wayland display and surfaces from the platform plugin by resource name. Both lookups
 * go through nativeInterface(), which yields null on other platforms, so the casts are made only
 * on Wayland. The objects remain Qt's, and callers must not destroy them.
 */
#include "wayland_native.h"

#include <QGuiApplication>
#include <QWindow>
#include <qpa/qplatformnativeinterface.h>

namespace krova {

namespace {
QPlatformNativeInterface *nativeInterface()
{
    return onWayland() ? QGuiApplication::platformNativeInterface() : nullptr;
}
} // namespace

QGuiApplication *guiApplication()
{
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance());
}

bool onWayland()
{
    // Compared by prefix, so that variants such as "wayland-egl" count too.
    return guiApplication() && QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

wl_display *qtWaylandDisplay()
{
    auto *native = nativeInterface();
    return native ? static_cast<wl_display *>(
               native->nativeResourceForIntegration(QByteArrayLiteral("wl_display")))
                  : nullptr;
}

wl_surface *qtWaylandSurface(QWindow *window)
{
    auto *native = nativeInterface();
    // A window has no handle until its platform window is created, so there is no surface to ask
    // for before that.
    if (!native || !window || !window->handle())
        return nullptr;
    return static_cast<wl_surface *>(
        native->nativeResourceForWindow(QByteArrayLiteral("surface"), window));
}

QWindow *shownTopLevelWindow()
{
    if (!guiApplication())
        return nullptr;
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        if (window->isVisible())
            return window;
    }
    return nullptr;
}

} // namespace krova
