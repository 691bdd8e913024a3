#include "application.h"

#include "main_window.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace krova {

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
    // Both must happen before the application object exists: the web engine
    // shares OpenGL contexts, and video is drawn through OpenGL.
    QtWebEngineQuick::initialize();
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);

    QGuiApplication application(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("krova"));
    QGuiApplication::setApplicationName(QStringLiteral("krova_player"));
    // There is no background mode: closing the window ends the player.
    QGuiApplication::setQuitOnLastWindowClosed(true);

    MainWindow window;
    window.setUp();
    return QGuiApplication::exec();
}

} // namespace krova
