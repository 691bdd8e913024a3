/*
 * An Xorg module for tests: gives the screens of the dummy video driver a
 * monitor that takes DPMS levels. The dummy driver has none, and without one
 * the server leaves its DPMS extension out, so a display-power test would have
 * nothing to talk to. Loading this module loads the dummy driver and wraps its
 * screen set-up; the server itself keeps and reports the power level, exactly
 * as with a real monitor.
 *
 * Use: Section "Module" Load "dpmsmonitor", with Driver "dummy" in the Device
 * section and this file's folder among the module paths.
 */
#include <xorg-server.h>

#include <string.h>
#include <xf86.h>
#include <xf86Module.h>
#include <xf86Priv.h>

static Bool (*dummyProbe)(DriverPtr driver, int flags);
static xf86ScreenInitProc *dummyScreenInit;

/* The monitor: a dummy has no signal to cut. */
static void setMonitorPower(ScrnInfoPtr screen, int mode, int flags)
{
    (void)screen;
    (void)mode;
    (void)flags;
}

static Bool screenInit(ScreenPtr screen, int argc, char **argv)
{
    if (!dummyScreenInit(screen, argc, argv))
        return FALSE;
    return xf86DPMSInit(screen, setMonitorPower, 0);
}

/* Runs the dummy's probe, then puts our screen set-up in front of its own. */
static Bool probe(DriverPtr driver, int flags)
{
    const Bool found = dummyProbe(driver, flags);
    for (int i = 0; i < xf86NumScreens; i++) {
        ScrnInfoPtr screen = xf86Screens[i];
        if (screen->drv == driver && screen->ScreenInit != screenInit) {
            dummyScreenInit = screen->ScreenInit;
            screen->ScreenInit = screenInit;
        }
    }
    return found;
}

static void *setup(void *module, void *options, int *errorMajor, int *errorMinor)
{
    (void)options;
    if (!LoadSubModule(module, "dummy", NULL, NULL, NULL, NULL, errorMajor, errorMinor))
        return NULL;
    for (int i = 0; i < xf86NumDrivers; i++) {
        DriverPtr driver = xf86DriverList[i];
        if (driver && driver->driverName && strcmp(driver->driverName, "dummy") == 0) {
            if (driver->Probe != probe) {
                dummyProbe = driver->Probe;
                driver->Probe = probe;
            }
            return module;
        }
    }
    return NULL;
}

static XF86ModuleVersionInfo version = { "dpmsmonitor", "krova tests", MODINFOSTRING1,
    MODINFOSTRING2, XORG_VERSION_CURRENT, 1, 0, 0, ABI_CLASS_VIDEODRV, ABI_VIDEODRV_VERSION,
    MOD_CLASS_NONE, { 0, 0, 0, 0 } };

_X_EXPORT XF86ModuleData dpmsmonitorModuleData = { &version, setup, NULL };
