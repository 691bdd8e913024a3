/*
 * Checks the main window against the real engine view, first right after setUp and then once the
 * event loop has run. The first test never returns to the event loop, so it sees the window as
 * setUp leaves it, with the application still starting. The second lets the loop run through QTRY_
 * macros and follows the application to full screen.
 */
#include "engine_view.h"
#include "main_window.h"
#include "platform_plugins.h"
#include "support/config_home.h"
#include "support/gui_toolkit.h"
#include "ui/krova_player_app.h"

#include <QGuiApplication>
#include <QTest>

using namespace krova;

class TestHost : public QObject
{
    Q_OBJECT

private slots:
    void setUpKeepsTheFrameAndRegistersInOrder()
    {
        MainWindow window;
        window.setGeometry(40, 30, 800, 600);
        const QRect frame = window.geometry();
        window.setUp();
        QCOMPARE(window.geometry(), frame);
        QCOMPARE(window.engineView()->contentItem()->parentItem(), window.contentItem());
        // The lists are compared in order, so a plugin that is added or moved has to change here
        // too.
        const QStringList expected { pluginKeys::webView, pluginKeys::videoLibraries,
            pluginKeys::videoView, pluginKeys::packageInfo, pluginKeys::keyValueStore,
            pluginKeys::volumeControl, pluginKeys::wakeLock };
        QCOMPARE(window.engineView()->registeredPlugins(), expected);
        QVERIFY(window.isVisible());
        // The application has not started yet: it runs from the event loop.
        QCOMPARE(window.engineView()->state(), EngineView::State::Starting);
    }

    void applicationFillsTheScreenWithItsFirstScreen()
    {
        MainWindow window;
        window.setUp();
        // Waiting here runs the event loop that starts the application; the root is read after
        // this.
        QTRY_COMPARE(window.engineView()->state(), EngineView::State::Running);
        QTRY_COMPARE(window.visibility(), QWindow::FullScreen);
        QTRY_COMPARE(window.size(), window.screen()->size());
        auto *root = qobject_cast<KrovaPlayerApp *>(window.engineView()->root());
        QVERIFY(root);
        QCOMPARE(root->screenKey(), QString("pairing"));
        QTRY_COMPARE(root->screen()->size(), QSizeF(window.size()));
        QCOMPARE(window.title(), QString("krova player"));
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }
};

QTEST_MAIN(TestHost)
#include "tst_host.moc"
