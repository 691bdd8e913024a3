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
