// Web pages follow the proxy variables once the web engine is set up as the
// player sets it up. A process of its own: the web engine reads the variables
// once, when its first page loads.

#include "proxy_settings.h"
#include "support/connect_proxy.h"
#include "support/gui_toolkit.h"
#include "support/private_folders.h"

#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using krova::test::ConnectProxy;

class TestWebProxy : public QObject
{
    Q_OBJECT

    std::unique_ptr<ConnectProxy> proxy;
    QQmlEngine engine;
    QQuickWindow window;

    // Loads `url` in a web view; the load's final status (2 done, 3 failed).
    int load(const QString &url)
    {
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtWebEngine\n"
                          "WebEngineView { width: 320; height: 240; property int status: 0\n"
                          "  onLoadingChanged: (info) => { if (info.status >= 2) status = "
                          "info.status } }",
            QUrl());
        std::unique_ptr<QObject> created(component.create());
        auto *view = qobject_cast<QQuickItem *>(created.get());
        if (!view) {
            qWarning("%s", qPrintable(component.errorString()));
            return -1;
        }
        view->setParentItem(window.contentItem());
        view->setProperty("url", QUrl(url));
        if (!QTest::qWaitFor([view] { return view->property("status").toInt() >= 2; }, 60'000))
            return 0;
        return view->property("status").toInt();
    }

private slots:
    void initTestCase()
    {
        proxy = std::make_unique<ConnectProxy>(
            "<!doctype html><html><body style=\"background:#00ff00\"></body></html>");
        qputenv("http_proxy", proxy->address().toUtf8());
        qputenv("NO_PROXY", "direct.example.test");
        krova::letWebPagesFollowTheEnvironment();
        window.resize(320, 240);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }

    void pageGoesThroughTheProxy()
    {
        QCOMPARE(load(QStringLiteral("http://pages.example.test/green.html")), 2);
        // The page itself; the web engine may ask for a favicon too.
        QVERIFY2(proxy->requestLines.contains(
                     QStringLiteral("GET http://pages.example.test/green.html HTTP/1.1")),
            qPrintable(proxy->requestLines.join(u'|')));
    }

    void noProxyHostGoesDirect()
    {
        // Nothing answers that name here: the direct attempt fails.
        QCOMPARE(load(QStringLiteral("http://direct.example.test/")), 3);
        QVERIFY2(proxy->requestLines.filter(QStringLiteral("direct.example.test")).isEmpty(),
            qPrintable(proxy->requestLines.join(u'|')));
    }
};

QTEST_MAIN(TestWebProxy)
#include "tst_web_proxy.moc"
