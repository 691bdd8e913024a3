#pragma once

#include <QQuickWindow>
#include <memory>

namespace krova {

class EngineView;

// The one main window. Its set-up installs the UI engine's view, which runs the
// application, and registers the platform plug-ins with it.
class MainWindow : public QQuickWindow
{
    Q_OBJECT
public:
    MainWindow();
    ~MainWindow() override;

    // Runs once, when the window has been loaded.
    void setUp();

    [[nodiscard]] EngineView *engineView() const { return contentViewController.get(); }

private:
    std::unique_ptr<EngineView> contentViewController;
};

} // namespace krova
