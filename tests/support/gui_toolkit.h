#pragma once

#include <QQuickWindow>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

namespace krova::test {

// What the host does before the application object exists: the web engine
// shares OpenGL contexts, and video is drawn through OpenGL. Include this in
// one source file of a GUI test program.
inline void initializeGuiToolkit()
{
    QtWebEngineQuick::initialize();
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
}

namespace {
Q_CONSTRUCTOR_FUNCTION(initializeGuiToolkit)
}

} // namespace krova::test
