#include "http_client.h"
#include "proxy_settings.h"
#include "support/connect_proxy.h"
#include "support/dev_service.h"

#include <QMap>
#include <QTest>
#include <memory>

using namespace krova;
using krova::test::ConnectProxy;
using krova::test::DevService;
using namespace std::chrono_literals;

namespace {

using Variables = QMap<QString, QString>;

ProxySettings settingsFrom(const Variables &variables)
{
    return ProxySettings::fromLookup(
        [&](const char *name) { return variables.value(QString::fromLatin1(name)).toUtf8(); });
}

} // namespace

class TestProxy : public QObject
{
    Q_OBJECT

private slots:
    void choosesByVariables_data()
    {
        QTest::addColumn<Variables>("variables");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("proxy"); // empty: direct

        using Vars = Variables;
        const QString p = QStringLiteral("http://proxy.lan:3128");
        QTest::addRow("nothing set") << Vars {} << "https://screens.example.com/"
                                     << "";
        QTest::addRow("https_proxy") << Vars { { "https_proxy", "proxy.lan:3128" } }
                                     << "https://screens.example.com/api" << p;
        QTest::addRow("upper case") << Vars { { "HTTPS_PROXY", "http://proxy.lan:3128/" } }
                                    << "https://screens.example.com/" << p;
        QTest::addRow("lower case wins")
            << Vars { { "https_proxy", "proxy.lan:3128" }, { "HTTPS_PROXY", "other:1" } }
            << "https://screens.example.com/" << p;
        QTest::addRow("https_proxy not for http")
            << Vars { { "https_proxy", "proxy.lan:3128" } } << "http://media.example.com/a.mp4"
            << "";
        QTest::addRow("http_proxy for http")
            << Vars { { "http_proxy", "proxy.lan:3128" }, { "https_proxy", "other:1" } }
            << "http://media.example.com/a.mp4" << p;
        QTest::addRow("all_proxy when its own is missing")
            << Vars { { "ALL_PROXY", "proxy.lan:3128" } } << "https://screens.example.com/" << p;
        QTest::addRow("port 80 when none is given")
            << Vars { { "https_proxy", "proxy.lan" } } << "https://screens.example.com/"
            << "http://proxy.lan:80";
        QTest::addRow("credentials kept")
            << Vars { { "https_proxy", "http://kiosk:s%40cret@proxy.lan:3128" } }
            << "https://screens.example.com/"
            << "http://kiosk:s%40cret@proxy.lan:3128";
        QTest::addRow("socks is not used")
            << Vars { { "all_proxy", "socks5://proxy.lan:1080" } } << "https://screens.example.com/"
            << "";

        const Vars bypass { { "https_proxy", "proxy.lan:3128" },
            { "no_proxy", " localhost, .intra.example, cdn.example.com:8443,10.0.0.0/8 ,::1" } };
        QTest::addRow("no_proxy host") << bypass << "https://localhost:8443/"
                                       << "";
        QTest::addRow("no_proxy subdomain") << bypass << "https://a.b.intra.example/"
                                            << "";
        QTest::addRow("no_proxy domain itself") << bypass << "https://INTRA.example./"
                                                << "";
        QTest::addRow("no_proxy is no substring") << bypass << "https://xintra.example/" << p;
        QTest::addRow("no_proxy port matches") << bypass << "https://cdn.example.com:8443/"
                                               << "";
        QTest::addRow("no_proxy other port") << bypass << "https://cdn.example.com/" << p;
        QTest::addRow("no_proxy range") << bypass << "https://10.20.30.40/"
                                        << "";
        QTest::addRow("no_proxy outside range") << bypass << "https://11.0.0.1/" << p;
        QTest::addRow("no_proxy IPv6") << bypass << "https://[::1]:8443/"
                                       << "";
        QTest::addRow("NO_PROXY star")
            << Vars { { "https_proxy", "proxy.lan:3128" }, { "NO_PROXY", "*" } }
            << "https://screens.example.com/"
            << "";
    }
    void choosesByVariables()
    {
        QFETCH(Variables, variables);
        QFETCH(QString, url);
        QFETCH(QString, proxy);
        const std::optional<QUrl> chosen = settingsFrom(variables).proxyFor(QUrl(url));
        QCOMPARE(chosen ? chosen->toString() : QString(), proxy);
    }

    void unusableValuesAreReported()
    {
        const ProxySettings settings = settingsFrom(
            { { "HTTPS_PROXY", "socks5://proxy.lan:1080" }, { "no_proxy", "10.0.0.0/99" } });
        QCOMPARE(settings.problems().size(), 2);
        QVERIFY(settings.problems().at(0).startsWith(QLatin1String("HTTPS_PROXY: ")));
        QVERIFY(settings.problems().at(1).startsWith(QLatin1String("no_proxy: ")));
    }

    // The service's requests go through the proxy's CONNECT tunnel, so the
    // proxy never sees the device token; no_proxy sends them past it.
    void serviceRequestsTunnelThroughTheProxy_data()
    {
        QTest::addColumn<bool>("bypassed");
        QTest::addRow("through the proxy") << false;
        QTest::addRow("no_proxy") << true;
    }
    void serviceRequestsTunnelThroughTheProxy()
    {
        QFETCH(bool, bypassed);
        DevService service;
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        ConnectProxy proxy;
        Variables variables { { "https_proxy", proxy.address() } };
        if (bypassed)
            variables.insert(QStringLiteral("no_proxy"), QStringLiteral("localhost"));

        HttpClient http(service.sslConfiguration());
        http.setProxies(settingsFrom(variables));
        HttpClient::Request request;
        // By name: the proxy, not this process, would resolve it.
        request.url
            = QUrl(QStringLiteral("https://localhost:%1/api/screens/program").arg(service.port()));
        request.credential = { { "Authorization", "Bearer very-secret-token" } };
        request.credentialOrigin = request.url;
        std::optional<HttpAnswer> answer;
        QString failure;
        [](HttpClient &client, HttpClient::Request request, std::optional<HttpAnswer> &answer,
            QString &failure) -> QCoro::Task<> {
            try {
                answer = co_await client.send(std::move(request));
            } catch (const std::exception &error) {
                failure = QString::fromLocal8Bit(error.what());
            }
        }(http, request, answer, failure);
        QVERIFY2(
            QTest::qWaitFor([&] { return answer || !failure.isEmpty(); }, 30'000), "no answer");
        QVERIFY2(answer, qPrintable(failure));
        QVERIFY(answer->status > 0);

        const auto received = service.requests();
        QVERIFY(!received.empty());
        bool tokenArrived = false;
        for (const auto &pair : received.back()["headers"])
            tokenArrived |= pair[1].get<std::string>() == "Bearer very-secret-token";
        QVERIFY(tokenArrived);
        if (bypassed) {
            QCOMPARE(proxy.requestLines, QStringList());
        } else {
            QCOMPARE(proxy.requestLines,
                QStringList {
                    QStringLiteral("CONNECT localhost:%1 HTTP/1.1").arg(service.port()) });
            QVERIFY(!proxy.tunnelled.isEmpty());
            QVERIFY(!proxy.tunnelled.contains("very-secret-token"));
        }
    }
};

QTEST_GUILESS_MAIN(TestProxy)
#include "tst_proxy.moc"
