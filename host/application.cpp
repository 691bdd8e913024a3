#include "application.h"

#include "engine_view.h"
#include "main.h"
#include "main_window.h"
#include "web_engine_flags.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#include <iostream>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(KROVA_HAS_XLIB)
#include <X11/Xlib.h>
#include <unistd.h>
#endif

namespace krova {

#if defined(KROVA_HAS_XLIB)
namespace {

// Xlib's own handler calls exit() from whichever thread noticed, often the
// render thread, and the exit handlers then tear down what the other threads
// are still drawing with: a crash instead of an exit. With the display gone
// there is nothing left to save (settings are written as they change), so
// the process leaves at once, with the status a lost display gives anyway.
int leaveForLostDisplay(Display *)
{
    static const char message[] = "krova_player: the X display is gone\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(exitStatus::displayLost);
}

} // namespace
#endif

int applicationMain(int argc, char **argv)
{
#if defined(__GLIBC__)
    // Each item change decodes a full-screen picture of several megabytes and
    // frees an older one. After the first such free glibc raises its mmap
    // threshold, later pictures come from the heap, and the heap keeps what
    // they freed: hundreds of megabytes after a run of short items. A fixed
    // threshold hands large blocks back as soon as they are freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
    // Before anything reads or writes the data folder, and before a window
    // opens: a second player started beside a running one ends at once.
    const std::unique_ptr<FolderLock> dataFolder = takeDataFolder(std::cout);
    if (!dataFolder)
        return exitStatus::dataFolderTaken;

    // All three must happen before the application object exists: the web
    // engine reads its command line at its start, shares OpenGL contexts, and
    // video is drawn through OpenGL.
    applyWebEngineFlags();
    QtWebEngineQuick::initialize();
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);

    // In a Wayland session the compositor itself, with XWayland as the
    // fallback: Qt alone would take XWayland where XDG_SESSION_TYPE is unset
    // (kiosk compositors) or the desktop is GNOME. An explicit choice stands.
    const bool waylandSession = qEnvironmentVariableIsSet("WAYLAND_DISPLAY")
        || qgetenv("XDG_SESSION_TYPE") == QByteArrayLiteral("wayland");
    if (waylandSession && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("wayland;xcb"));

    QGuiApplication application(argc, argv);
    if (waylandSession && !QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        std::cout << "krova_player: this is a Wayland session, but the window goes through "
                  << QGuiApplication::platformName().toStdString()
                  << " (XWayland): Qt's wayland platform is missing or cannot connect "
                     "(Debian: qt6-wayland). The display's power and the idle inhibitor then "
                     "depend on what XWayland offers."
                  << std::endl;
#if defined(KROVA_HAS_XLIB)
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        XSetIOErrorHandler(&leaveForLostDisplay);
#endif
    QGuiApplication::setOrganizationName(QStringLiteral("krova"));
    QGuiApplication::setApplicationName(QStringLiteral("krova_player"));
    // There is no background mode: closing the window ends the player.
    QGuiApplication::setQuitOnLastWindowClosed(true);

    MainWindow window;
    window.setUp();
    // A player that cannot show its screens ends, with a status that makes the
    // service manager try again, rather than leaving a blank window up.
    QObject::connect(
        window.engineView(), &EngineView::startupFailed, &application, [](const QString &error) {
            std::cout << "krova_player: start-up failed: " << error.toStdString() << std::endl;
            QCoreApplication::exit(exitStatus::startupFailed);
        });
    // Once running, the application turns a close into an orderly stop; a
    // window closed before that still ends the player as a failure.
    bool closed = false;
    QObject::connect(&application, &QGuiApplication::lastWindowClosed, &application,
        [&closed] { closed = true; });
    const int status = QGuiApplication::exec();
    return closed && status == exitStatus::stopped ? exitStatus::windowClosed : status;
}

} // namespace krova
