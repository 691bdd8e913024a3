#include "application.h"

#include "main_window.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

namespace krova {

int applicationMain(int argc, char **argv)
{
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
