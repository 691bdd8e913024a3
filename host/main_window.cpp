#include "main_window.h"

#include "engine_view.h"
#include "generated_plugin_registrant.h"
#include "main.h"

namespace krova {

MainWindow::MainWindow()
{
    // The window as the main interface describes it; the application asks for
    // full screen once it starts.
    setTitle(QStringLiteral("krova player"));
    resize(1280, 720);
    // No pointer over a sign, from the first frame on; the pairing screen
    // shows one over itself for whoever pairs with a mouse.
    setCursor(Qt::BlankCursor);
}

MainWindow::~MainWindow() = default;

void MainWindow::setUp()
{
    EngineView::Options options;
    options.start = &startApplication;
    auto view = std::make_unique<EngineView>(std::move(options));
    const QRect frame = geometry();
    contentViewController = std::move(view);
    contentViewController->installIn(this);
    setGeometry(frame);
    requestUpdate();
    RegisterGeneratedPlugins(contentViewController.get());
    show();
}

} // namespace krova
