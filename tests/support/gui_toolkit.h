#pragma once

#include "web_engine_flags.h"

#include <QQuickWindow>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

namespace krova::test {

// What the host does before the application object exists: the web engine
// runs with the player's command line and shares OpenGL contexts, and video
// is drawn through OpenGL. Include this in one source file of a GUI test
// program.
inline void initializeGuiToolkit()
{
    applyWebEngineFlags();
    QtWebEngineQuick::initialize();
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
}

namespace {
Q_CONSTRUCTOR_FUNCTION(initializeGuiToolkit)
}

} // namespace krova::test
