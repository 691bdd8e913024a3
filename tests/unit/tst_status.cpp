#include "attempt_limiter.h"
#include "error_log.h"
#include "errors.h"
#include "http_request.h"
#include "player_controller.h"
#include "player_status.h"
#include "screen_power.h"
#include "status_endpoint.h"
#include "status_model.h"
#include "status_server.h"
#include "support/fake_api.h"
#include "support/fake_cache.h"
#include "support/fake_store.h"
#include "support/manual_scheduler.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using namespace krova;
using namespace krova::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

Json item(const std::string &id, const std::string &type = "IMAGE")
{
    return { { "id", id }, { "mediaId", "m-" + id }, { "type", type }, { "name", "N " + id },
        { "durationMs", 10'000 } };
}

// A controller on a manual clock and a scripted service, watched by a status
// model whose log lines are kept.
struct Rig
{
    QTemporaryDir data;
    FakeStore store;
    FakeService api;
    ManualScheduler clock;
    RecordingPruner cache;
    DiskQueue disk { DiskQueue::Mode::Manual };
    PlayJournal journal { data.path(), clock, disk };
    PlayUploader uploader { &api, clock, journal };
    PlayerController controller { &api, clock, cache, journal, uploader, RebootTokenStore(&store) };
    QList<QByteArray> lines;
    ErrorLog log { clock, [this](const QByteArray &line) { lines.append(line); } };
    StatusModel model { clock, &api, journal, true, &log };

    Rig()
    {
        api.token = "device-token-never-shown";
        model.watch(&controller, nullptr);
        QObject::connect(&controller, &PlayerController::changed,
            [this] { controller.onItemShown(controller.epoch()); });
    }
    void startWith(Json document)
    {
        controller.start();
        api.fetches.last()->answer(Program::fromJson(document));
    }
    [[nodiscard]] QJsonObject json() const
    {
        return QJsonDocument::fromJson(statusJson(model.snapshot(), SystemFigures {})).object();
    }
};

QByteArray secretFile(const QTemporaryDir &dir, const QByteArray &content, mode_t mode)
{
    const QString path = dir.filePath(QStringLiteral("secret"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    file.write(content);
    file.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
    return path.toUtf8();
}

// One request to a server on this machine, the whole answer back.
QByteArray exchange(QTcpSocket &socket, quint16 port, const QByteArray &request)
{
    // The server asks the UI thread for its pages: this one must keep turning.
    QByteArray answer;
    // Connections that end with this call, whatever the socket does later.
    QObject context;
    QObject::connect(&socket, &QIODevice::readyRead, &context, [&] { answer += socket.readAll(); });
    if (auto *secure = qobject_cast<QSslSocket *>(&socket)) {
        secure->setPeerVerifyMode(QSslSocket::VerifyNone);
        QObject::connect(secure, &QSslSocket::encrypted, &context,
            [secure, &request] { secure->write(request); });
        secure->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    } else {
        QObject::connect(&socket, &QTcpSocket::connected, &context, [&] { socket.write(request); });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    if (!QTest::qWaitFor(
            [&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 10'000))
        return "still open after: " + answer;
    return answer + socket.readAll();
}

QJsonValue at(const QJsonObject &object, const char *outer, const char *inner)
{
    return object[QLatin1String(outer)].toObject()[QLatin1String(inner)];
}

QByteArray statusLine(const QByteArray &answer)
{
    return answer.left(answer.indexOf("\r\n"));
}

} // namespace

class TestStatus : public QObject
{
    Q_OBJECT

private slots:
    void documentFollowsThePlayer()
    {
        Rig rig;
        rig.startWith({ { "revision", 7 }, { "items", { item("a"), item("b", "VIDEO") } } });
        QJsonObject status = rig.json();
        QCOMPARE(status["paired"].toBool(), true);
        QCOMPARE(at(status, "link", "state").toString(), QString("online"));
        QVERIFY(!at(status, "link", "lastPollAt").toString().isEmpty());
        QCOMPARE(at(status, "program", "revision").toInt(), 7);
        QCOMPARE(at(status, "program", "itemCount").toInt(), 2);
        QCOMPARE(at(status, "onShow", "id").toString(), QString("a"));
        QCOMPARE(status["pendingPlays"].toInt(), 1);

        rig.clock.advance(10s);
        QCOMPARE(at(rig.json(), "onShow", "id").toString(), QString("b"));
        QCOMPARE(at(rig.json(), "onShow", "type").toString(), QString("VIDEO"));

        // A failing item and a failing poll: counted, listed and logged once.
        rig.controller.onItemError(rig.controller.epoch());
        rig.controller.refreshNow();
        rig.api.fetches.last()->fail(NetworkError("down"));
        status = rig.json();
        QCOMPARE(at(status, "link", "state").toString(), QString("offline"));
        QCOMPARE(at(status, "counters", "pollFailures").toInt(), 1);
        const QJsonArray errors = status["errors"].toArray();
        QCOMPARE(errors.size(), 2);
        QCOMPARE(errors[0].toObject()["kind"].toString(), QString("poll_failed"));
        QCOMPARE(errors[1].toObject()["kind"].toString(), QString("show_failed"));
        QCOMPARE(errors[1].toObject()["itemId"].toString(), QString("b"));
        QCOMPARE(errors[1].toObject()["count"].toInt(), 1);
        QCOMPARE(rig.lines.size(), 2);
        QCOMPARE(rig.lines[0], QByteArray("<4>krova_player: show_failed item=b\n"));

        const QByteArray everything = statusJson(rig.model.snapshot(), {})
            + statusMetrics(rig.model.snapshot(), {}) + rig.lines.join();
        QVERIFY(!everything.contains("device-token"));
        QVERIFY(!everything.contains(rig.api.tokenTag().toHex()));
    }

    void metricsFollowTheConventions()
    {
        Rig rig;
        rig.startWith({ { "revision", 1 }, { "items", { item("a", "VIDEO") } } });
        rig.controller.onItemError(rig.controller.epoch());
        const QByteArray metrics
            = statusMetrics(rig.model.snapshot(), SystemFigures { 2048, 4096, 1 << 20, 51.5 });
        for (const char *line : { "# TYPE krova_plays_total counter\nkrova_plays_total 1\n",
                 "krova_item_errors_total{kind=\"show_failed\",item_kind=\"VIDEO\"} 1\n",
                 "# TYPE krova_poll_failures_total counter\n",
                 "krova_link_state{state=\"online\"} 1\n", "krova_pending_plays 1\n",
                 "krova_memory_bytes 1048576\n", "krova_cache_bytes 2048\n",
                 "krova_cpu_temperature_celsius 51.5\n" })
            QVERIFY2(metrics.contains(line), line);
        // Absent figures are left out, not made zero.
        QVERIFY(!statusMetrics(rig.model.snapshot(), {}).contains("krova_cpu_temperature"));
    }

    void errorLogSaysEachErrorOncePerMinute()
    {
        ManualScheduler clock;
        QList<QByteArray> lines;
        ErrorLog log(clock, [&](const QByteArray &line) { lines.append(line); });
        QVERIFY(log.report(ErrorLog::Priority::warning, "show_failed", "a"));
        QVERIFY(!log.report(ErrorLog::Priority::warning, "show_failed", "a"));
        QVERIFY(log.report(ErrorLog::Priority::warning, "show_failed", "b"));
        QVERIFY(log.report(ErrorLog::Priority::error, "poll_failed"));
        clock.advance(59s);
        QVERIFY(!log.report(ErrorLog::Priority::warning, "show_failed", "a"));
        clock.advance(1s);
        QVERIFY(log.report(ErrorLog::Priority::warning, "show_failed", "a"));
        QCOMPARE(lines,
            QList<QByteArray>({ "<4>krova_player: show_failed item=a\n",
                "<4>krova_player: show_failed item=b\n", "<3>krova_player: poll_failed\n",
                "<4>krova_player: show_failed item=a (2 more since the last line)\n" }));
        // An id cannot start a line of its own.
        QVERIFY(log.report(ErrorLog::Priority::warning, "show_failed", "x\n<0>forged"));
        QCOMPARE(lines.last(), QByteArray("<4>krova_player: show_failed item=x?<0>forged\n"));
    }

    void requestReader_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("status");
        QTest::addRow("plain GET") << QByteArray("GET /status HTTP/1.1\r\nHost: x\r\n\r\n") << 0;
        QTest::addRow("HTTP/1.0") << QByteArray("GET /metrics HTTP/1.0\r\n\r\n") << 0;
        QTest::addRow("POST") << QByteArray("POST /status HTTP/1.1\r\n\r\n") << 405;
        QTest::addRow("a body") << QByteArray("GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n") << 413;
        QTest::addRow("chunked") << QByteArray(
            "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
                                 << 413;
        QTest::addRow("bare LF") << QByteArray("GET / HTTP/1.1\nHost: x\r\n\r\n") << 400;
        QTest::addRow("folded header") << QByteArray("GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n") << 400;
        QTest::addRow("space before colon") << QByteArray("GET / HTTP/1.1\r\nA : b\r\n\r\n") << 400;
        QTest::addRow("control in value")
            << QByteArray("GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", 25) << 400;
        QTest::addRow("absolute target") << QByteArray("GET http://x/ HTTP/1.1\r\n\r\n") << 400;
        QTest::addRow("two spaces") << QByteArray("GET  / HTTP/1.1\r\n\r\n") << 400;
        QTest::addRow("HTTP/2") << QByteArray("GET / HTTP/2.0\r\n\r\n") << 505;
        QTest::addRow("not HTTP") << QByteArray("\x16\x03\x01\x02\x00\r\n\r\n", 9) << 400;
        QTest::addRow("header too large") << "GET / HTTP/1.1\r\nA: " + QByteArray(9000, 'a')
                + "\r\n\r\n" << 431;
        QTest::addRow("never ends") << "GET / HTTP/1.1\r\n" + QByteArray(9000, 'a') << 431;
        QByteArray many = "GET / HTTP/1.1\r\n";
        for (int i = 0; i < 40; ++i)
            many += "A" + QByteArray::number(i) + ": b\r\n";
        QTest::addRow("too many headers") << many + "\r\n" << 431;
    }
    void requestReader()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, status);
        // Whole, and a byte at a time as a slow client sends it.
        for (const bool byByte : { false, true }) {
            HttpRequestReader reader;
            if (byByte) {
                for (const char c : bytes)
                    reader.feed(QByteArrayView(&c, 1));
            } else {
                reader.feed(bytes);
            }
            if (status == 0) {
                QCOMPARE(reader.state(), HttpRequestReader::State::complete);
                QCOMPARE(reader.request().method, QByteArray("GET"));
            } else {
                QCOMPARE(reader.state(), HttpRequestReader::State::bad);
                QCOMPARE(reader.errorStatus(), status);
            }
        }
    }

    void secretsCompareWhole()
    {
        QVERIFY(equalInConstantTime("0123456789abcdef", "0123456789abcdef"));
        QVERIFY(!equalInConstantTime("0123456789abcdef", "0123456789abcdeF"));
        QVERIFY(!equalInConstantTime("0123456789abcdef", "0123456789abcde"));
        QVERIFY(!equalInConstantTime("", "x"));
        QCOMPARE(bearerToken("Bearer abc"), QByteArray("abc"));
        QCOMPARE(bearerToken("bearer  abc "), QByteArray("abc"));
        QCOMPARE(bearerToken("Basic abc"), QByteArray());
        QCOMPARE(bearerToken("Bearer"), QByteArray());
    }

    void limiterCutsOffAGuesserForAWindow()
    {
        std::chrono::steady_clock::time_point now {};
        AttemptLimiter limiter([&] { return now; });
        for (int i = 0; i < AttemptLimiter::maxFailures; ++i) {
            QVERIFY(!limiter.refused("10.0.0.1"));
            limiter.failed("10.0.0.1");
        }
        QVERIFY(limiter.refused("10.0.0.1"));
        QVERIFY(!limiter.refused("10.0.0.2"));
        now += AttemptLimiter::window - 1s;
        QVERIFY(limiter.refused("10.0.0.1"));
        now += 1s;
        QVERIFY(!limiter.refused("10.0.0.1"));
    }

    void settingsRefuseWhatIsUnsafe_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QByteArray>("secret");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("outcome");
        QTest::addRow("loopback, no secret") << "" << QByteArray() << 0 << "http";
        QTest::addRow("loopback, a secret") << "127.0.0.1" << QByteArray(20, 's') << 0600 << "http";
        QTest::addRow("any address, no secret") << "0.0.0.0" << QByteArray() << 0 << "refused";
        QTest::addRow("any address, a secret") << "0.0.0.0" << QByteArray(20, 's') << 0600 << "tls";
        QTest::addRow("secret others read")
            << "0.0.0.0" << QByteArray(20, 's') << 0644 << "refused";
        QTest::addRow("secret too short")
            << "0.0.0.0" << QByteArray("short\n") << 0600 << "refused";
        QTest::addRow("not an address") << "example.com" << QByteArray() << 0 << "refused";
    }
    void settingsRefuseWhatIsUnsafe()
    {
        QFETCH(QString, address);
        QFETCH(QByteArray, secret);
        QFETCH(int, mode);
        QFETCH(QString, outcome);
        QTemporaryDir dir;
        const QByteArray path = secret.isEmpty() ? QByteArray() : secretFile(dir, secret, mode);
        QString problem;
        const auto settings = StatusEndpointSettings::fromEnvironment(
            [&](const char *name) -> QString {
                if (qstrcmp(name, "KROVA_STATUS_ADDRESS") == 0)
                    return address;
                if (qstrcmp(name, "KROVA_STATUS_SECRET_FILE") == 0)
                    return QString::fromUtf8(path);
                return {};
            },
            dir.filePath("data"), &problem);
        if (outcome == "refused") {
            QVERIFY(!settings);
            QVERIFY(!problem.isEmpty());
            return;
        }
        QVERIFY2(settings, qPrintable(problem));
        QCOMPARE(settings->port, StatusEndpointSettings::defaultPort);
        QCOMPARE(settings->tls.has_value(), outcome == "tls");
        QCOMPARE(settings->secret, secret.isEmpty() ? QByteArray() : secret.trimmed());
        if (outcome == "tls") {
            // Kept owner-only, and the same at the next start.
            QFileInfo key(dir.filePath("data/" + TlsIdentity::keyFileName));
            QVERIFY(key.exists());
            QVERIFY(!(key.permissions() & (QFile::ReadGroup | QFile::ReadOther)));
            QString again;
            QCOMPARE(TlsIdentity::loadOrMake(dir.filePath("data"), &again)->fingerprint(),
                settings->tls->fingerprint());
        }
    }

    void portSettings()
    {
        QString problem;
        const auto port = [&](const QString &value) {
            return StatusEndpointSettings::fromEnvironment(
                [&](const char *name) {
                    return qstrcmp(name, "KROVA_STATUS_PORT") == 0 ? value : QString();
                },
                {}, &problem);
        };
        QVERIFY(!port("off"));
        QVERIFY(!port("0"));
        QVERIFY(problem.isEmpty());
        QCOMPARE(port("9999")->port, 9999);
        QVERIFY(!port("99999"));
        QVERIFY(!problem.isEmpty());
    }

    void serverAnswersAndGuards()
    {
        QTemporaryDir dir;
        StatusServerSettings settings;
        settings.secret = "0123456789abcdef";
        int screenshots = 0;
        StatusPages pages;
        pages.status = [] { return [] { return QByteArray("{\"ok\":true}"); }; };
        pages.metrics = [] { return [] { return QByteArray("krova_up 1\n"); }; };
        pages.screenshot = [&] {
            ++screenshots;
            QImage image(2560, 1440, QImage::Format_RGB32);
            image.fill(Qt::red);
            return image;
        };
        StatusServer server(settings, pages);
        QString problem;
        QVERIFY2(server.start(&problem), qPrintable(problem));
        const auto ask = [&](const QByteArray &request) {
            QTcpSocket socket;
            return exchange(socket, server.port(), request);
        };
        const QByteArray auth = "Authorization: Bearer 0123456789abcdef\r\n";
        QByteArray answer = ask("GET /status HTTP/1.1\r\n" + auth + "\r\n");
        QCOMPARE(statusLine(answer), QByteArray("HTTP/1.1 200 OK"));
        QVERIFY(answer.endsWith("\r\n\r\n{\"ok\":true}"));
        QCOMPARE(statusLine(ask("GET /status HTTP/1.1\r\nAuthorization: Bearer nope\r\n\r\n")),
            QByteArray("HTTP/1.1 401 Unauthorized"));
        QCOMPARE(statusLine(ask("GET /status HTTP/1.1\r\n\r\n")),
            QByteArray("HTTP/1.1 401 Unauthorized"));
        QCOMPARE(statusLine(ask("GET /other HTTP/1.1\r\n" + auth + "\r\n")),
            QByteArray("HTTP/1.1 404 Not Found"));

        // Scaled, and the same picture for a second request within the interval.
        const QByteArray first = ask("GET /screenshot.png HTTP/1.1\r\n" + auth + "\r\n");
        const QByteArray second = ask("GET /screenshot.png HTTP/1.1\r\n" + auth + "\r\n");
        QCOMPARE(statusLine(first), QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(first, second);
        QCOMPARE(screenshots, 1);
        const QImage png = QImage::fromData(first.mid(first.indexOf("\r\n\r\n") + 4), "PNG");
        QCOMPARE(png.size(), QSize(1280, 720));
        QCOMPARE(png.pixelColor(10, 10), QColor(Qt::red));

        // A guesser is cut off: after the budget its connections are closed unanswered.
        for (int i = 0; i < AttemptLimiter::maxFailures; ++i)
            ask("GET /status HTTP/1.1\r\n\r\n");
        QCOMPARE(ask("GET /status HTTP/1.1\r\n" + auth + "\r\n"), QByteArray());
    }

    void tlsServerSpeaksNothingElse()
    {
        QTemporaryDir dir;
        QString problem;
        StatusServerSettings settings;
        settings.secret = "0123456789abcdef";
        settings.tls = TlsIdentity::loadOrMake(dir.path(), &problem);
        QVERIFY2(settings.tls, qPrintable(problem));
        StatusPages pages;
        pages.status = [] { return [] { return QByteArray("{}"); }; };
        StatusServer server(settings, pages);
        QVERIFY2(server.start(&problem), qPrintable(problem));
        const QByteArray request
            = "GET /status HTTP/1.1\r\nAuthorization: Bearer 0123456789abcdef\r\n\r\n";
        QSslSocket secure;
        QCOMPARE(
            statusLine(exchange(secure, server.port(), request)), QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(secure.peerCertificate(), settings.tls->certificate);
        QTcpSocket plain;
        QVERIFY(!exchange(plain, server.port(), request).startsWith("HTTP/1.1 200"));
    }
};

QTEST_GUILESS_MAIN(TestStatus)
#include "tst_status.moc"
