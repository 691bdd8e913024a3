/*
 * Runs the service client over HTTPS against a DevService and checks both how each operation ends
 * and which requests reached the service. A test usually scripts an answer for a path, drives one
 * client coroutine to its end with run, then compares the Outcome with the expected kind and text
 * and reads the recorded requests. The service is shared by the whole class, while init clears its
 * scripts and records, empties the store and builds a new client for each data row. Tests that
 * need short deadlines, small limits or a different origin build their own HttpClient and KrovaApi
 * beside the shared pair.
 */
#include "api.h"
#include "disk_queue.h"
#include "errors.h"
#include "http_client.h"
#include "player_controller.h"
#include "support/api_test_access.h"
#include "support/dev_service.h"
#include "support/fake_cache.h"
#include "support/fake_store.h"
#include "support/manual_scheduler.h"

#include <QSslCertificate>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorotask.h>

using namespace krova;
using krova::test::DevService;
using krova::test::FakeStore;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Runs an operation of the client to its end and tells how it ended.
template <typename T> struct Outcome
{
    // Filled on success only. The kind then stays empty, which is why tests assert success by
    // comparing kind with an empty string.
    std::optional<T> value;
    QString failure; // the failure's display text
    // Two more kinds come from the helpers: run sets "still running" when it gives up, and
    // runOperation sets "not delivered" for plays.
    QString kind; // "unauthorized", "plain", "type", "network", "other"
};

// Gives up after `waitMs` with the kind "still running", for operations
// that might never end.
template <typename T> Outcome<T> run(QCoro::Task<T> task, int waitMs = 60'000)
{
    // The outcome and the flag are shared with the coroutine. After a timeout run returns while
    // the task may still be going, and a late write must land in memory that the coroutine
    // co-owns, not in a finished stack frame.
    auto outcome = std::make_shared<Outcome<T>>();
    auto finished = std::make_shared<bool>(false);
    // The lambda captures nothing and gets its state as parameters, because parameters move into
    // the coroutine frame. Captures would live in this temporary lambda, which is gone once the
    // statement ends, while the coroutine may still be suspended.
    [](QCoro::Task<T> inner, std::shared_ptr<Outcome<T>> out,
        std::shared_ptr<bool> done) -> QCoro::Task<> {
        // Handlers are tried from top to bottom, so std::exception has to stay last or it would
        // swallow the kinds above it.
        try {
            out->value = co_await std::move(inner);
        } catch (const UnauthorizedException &) {
            // No text is kept for this kind, so a test that expects it finds an empty failure.
            out->kind = "unauthorized";
        } catch (const KrovaException &error) {
            out->kind = "plain";
            out->failure = QString::fromStdString(error.what());
        } catch (const TypeMismatchError &error) {
            out->kind = "type";
            out->failure = QString::fromStdString(error.what());
        } catch (const NetworkError &error) {
            out->kind = "network";
            out->failure = QString::fromStdString(error.what());
        } catch (const std::exception &error) {
            out->kind = "other";
            out->failure = QString::fromStdString(error.what());
        }
        *done = true;
    }(std::move(task), outcome, finished);
    // qWaitFor keeps the event loop turning, which the network replies and the coroutine need in
    // order to make progress. On a timeout the task is not cancelled; just its kind is set here.
    if (!QTest::qWaitFor([&] { return *finished; }, waitMs))
        outcome->kind = "still running";
    return *outcome;
}

// An empty result for operations that return nothing: std::optional<void> does not exist, so
// Outcome needs some type to hold.
struct Done
{
};
// Chosen over the template for a Task without a value. It wraps the task in one that returns Done
// and passes that to the template, so waiting and the sorting of exceptions exist once.
Outcome<Done> run(QCoro::Task<> task, int waitMs = 60'000)
{
    return run(
        [](QCoro::Task<> inner) -> QCoro::Task<Done> {
            co_await std::move(inner);
            co_return Done {};
        }(std::move(task)),
        waitMs);
}

// A value that is not a string, null included, reads as an empty string instead of throwing, so a
// comparison with "" does not tell an absent body from an empty one.
QString text(const Json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

Json lastRequest(DevService &service)
{
    const Json all = service.requests();
    // Without requests this gives a null Json, so tests that expect silence check
    // requests().empty() instead.
    return all.empty() ? Json() : all.back();
}

QList<std::pair<QString, QString>> headersOf(const Json &request)
{
    // A list of pairs keeps the order and any repeated header, which a map would fold into one.
    // Names are lowered because HTTP header names ignore case.
    QList<std::pair<QString, QString>> headers;
    for (const Json &pair : request["headers"])
        headers.append({ QString::fromStdString(pair[0].get<std::string>()).toLower(),
            QString::fromStdString(pair[1].get<std::string>()) });
    return headers;
}

// Gives the first header of that name. No value means the header was absent, which differs from a
// header sent empty; the credential tests rely on this to prove that no token went out.
std::optional<QString> header(const Json &request, const QString &name)
{
    for (const auto &[key, value] : headersOf(request)) {
        if (key == name.toLower())
            return value;
    }
    return std::nullopt;
}

Json answer(
    int status, const std::string &body, const std::string &contentType = "application/json")
{
    // The rule serves one request, so a second request to the same path no longer gets this
    // answer.
    Json rule = { { "status", status }, { "body", body }, { "times", 1 } };
    // An empty contentType leaves the header out of the rule altogether, rather than adding an
    // empty one.
    if (!contentType.empty())
        rule["headers"] = { { "Content-Type", contentType } };
    return rule;
}

// Plain TCP on loopback that counts the connections it gets. Without an
// answer it never says a word, not even a TLS handshake; with one it sends
// it to every request head.
class PlainServer
{
public:
    explicit PlainServer(QByteArray answer = {})
        : answer(std::move(answer))
    {
        // No port is named, so the system picks a free one. That is why origin can be asked only
        // after construction, and why several servers can live side by side.
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            // One newConnection signal may stand for several waiting sockets, so the queue is
            // drained; otherwise connections could come out too low.
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                ++connections;
                // Inside the constructor the plain name answer means the parameter, which has been
                // moved from and is not captured; this->answer reaches the member that stays alive
                // with the server. The blank line \r\n\r\n marks the end of a request head.
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!this->answer.isEmpty() && socket->readAll().contains("\r\n\r\n"))
                        socket->write(this->answer);
                });
            }
        });
    }
    // The scheme is just text here: the server speaks no TLS, so an "https" origin leads a client
    // into a handshake that gets no reply.
    [[nodiscard]] QString origin(const QString &scheme) const
    {
        return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(server.serverPort());
    }
    // Counts accepted connections, not requests. A value of zero proves that a client did not even
    // try to reach this server.
    int connections = 0;

private:
    QTcpServer server;
    QByteArray answer;
};

} // namespace

// Qt Test fills the table of a test from the slot with the same name plus _data, and calls init
// before each row, so rows do not see each other's token, scripts or requests.
class TestApi : public QObject
{
    Q_OBJECT

    std::unique_ptr<DevService> service;
    FakeStore store;
    // Declared before api, which keeps using it, so that at the end the service client is
    // destroyed first.
    std::unique_ptr<HttpClient> http;
    std::unique_ptr<KrovaApi> api;

    // Adds just the path; how often the rule serves depends on its "times" member, which answer()
    // sets to 1. A rule without one stays until the scripts are cleared. If the service refuses
    // the rule, QVERIFY marks the test failed but returns from this helper alone.
    void scriptOnce(const char *path, Json rule)
    {
        rule["path"] = path;
        QVERIFY(service->script(rule));
    }
    // Puts a token in place without a pairing request, so the service's record stays empty. A
    // made-up token such as "tok" is enough where the answer is scripted; tests that use the
    // service's own answers take a token from service->pair().
    void pairWithToken(const QString &token) { KrovaApiTestAccess::saveToken(*api, token); }
    TrustConfig trustFor(const QString &origin) const
    {
        // The development CA goes into the trust for whichever origin is given, because the
        // service's certificate is checked against it.
        return TrustConfig(origin, QSslCertificate::fromPath(service->caFile()));
    }
    // Runs one operation of `client` by name: program, heartbeat, plays, pair or media.
    Outcome<Done> runOperation(KrovaApi &client, const QString &operation, int waitMs)
    {
        // The operations return different types. This keeps the kind and the text and drops the
        // value, so the table-driven tests can treat them alike.
        const auto ending = [](const auto &outcome) {
            Outcome<Done> result;
            result.kind = outcome.kind;
            result.failure = outcome.failure;
            return result;
        };
        if (operation == "program")
            return ending(run(client.fetchProgram(), waitMs));
        if (operation == "heartbeat")
            return run(client.heartbeat(), waitMs);
        if (operation == "pair")
            return ending(run(client.pair("x"), waitMs));
        if (operation == "media")
            return ending(
                run(client.fetchBytes(client.serviceOrigin() + "/media/held.bin"), waitMs));
        // Reached by "plays" and by any other name not matched above, so a new operation needs its
        // own branch before this one.
        const PlayEvent event { "m", "n", "file", PlayTime {}, std::nullopt };
        const auto posted = run(client.postPlays({ event }), waitMs);
        Outcome<Done> outcome = ending(posted);
        // postPlays reports a lost delivery as false rather than by throwing, so its kind would be
        // empty like a success. A run that timed out has no value and keeps "still running".
        if (posted.value == std::optional(false))
            outcome.kind = "not delivered";
        return outcome;
    }
    static QString pathOf(const QString &operation)
    {
        // These paths must match what runOperation requests, since scripts are placed by them. An
        // unknown name gives an empty string.
        static const QMap<QString, QString> paths { { "program", "/api/screens/program" },
            { "heartbeat", "/api/screens/heartbeat" }, { "plays", "/api/screens/plays" },
            { "pair", "/api/screens/pair" }, { "media", "/media/held.bin" } };
        return paths.value(operation);
    }

private slots:
    void initTestCase()
    {
        service = std::make_unique<DevService>();
        QVERIFY2(service->start(), qPrintable(service->errorString()));
    }

    void init()
    {
        // Starts the service again if a test left it stopped, as connectionFailures does when it
        // ends early between its stop and its start.
        QVERIFY(service->isRunning() || service->start());
        QVERIFY(service->clearScripts());
        QVERIFY(service->clearRequests());
        store.values.clear();
        // The old service client goes before its HttpClient is replaced, because it was built with
        // a reference to that one.
        api.reset();
        http = std::make_unique<HttpClient>(trustFor(service->origin()).tls());
        api = std::make_unique<KrovaApi>(&store, trustFor(service->origin()), *http);
    }

    void pairSendsTrimmedUpperCaseCodeAlone_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent");
        // The blanks are cut and the letters raised: " ab12 " is sent as AB12.
        QTest::addRow("spaces around") << " ab12 "
                                       << "{\"pairingCode\":\"AB12\"}";
        QTest::addRow("spaces only") << "   "
                                     << "{\"pairingCode\":\"\"}";
        QTest::addRow("quote and non-ASCII") << "é\"1"
                                             << "{\"pairingCode\":\"É\\\"1\"}";
    }
    void pairSendsTrimmedUpperCaseCodeAlone()
    {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        // The refusal is beside the point here: the test looks at the request and ignores how the
        // pairing ended.
        scriptOnce("/api/screens/pair", answer(404, "{\"error\":\"nope\"}"));
        run(api->pair(typed));
        const Json request = lastRequest(*service);
        QCOMPARE(text(request["method"]), QString("POST"));
        QCOMPARE(text(request["path"]), QString("/api/screens/pair"));
        // Comparing the whole body also catches a member added beside pairingCode.
        QCOMPARE(QString::fromStdString(request["body"].get<std::string>()), sent);
        QCOMPARE(header(request, "Content-Type"), std::optional<QString>("application/json"));
        QCOMPARE(header(request, "Authorization"), std::nullopt);
    }

    void pairWithTheServiceCode()
    {
        const QString code = service->code();
        // Typed in lower case, so the pairing also passes through the upper-casing of pair.
        const auto result = run(api->pair(code.toLower()));
        QVERIFY2(result.value, qPrintable(result.failure));
        QVERIFY(api->isPaired());
        QVERIFY(store.values.value(KrovaApi::deviceTokenKey).toString().size() >= 32);
        QVERIFY(store.values.contains(KrovaApi::screenNameKey));
        QVERIFY(!result.value->screenId.isEmpty());

        // The token it got opens the program.
        const auto program = run(api->fetchProgram());
        QVERIFY2(program.value, qPrintable(program.failure));

        // A used code is refused with the service's error text.
        const auto again = run(api->pair(code));
        QCOMPARE(again.kind, QString("plain"));
        // "Pairing failed" is the client's own fallback text; its absence shows that the message
        // came from the service.
        QVERIFY(!again.failure.contains("Pairing failed"));
    }

    void pairAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("failure");
        // No value means the key is missing from the store, while T("") means that an empty string
        // was written. The rows need both.
        QTest::addColumn<std::optional<QString>>("storedToken");
        QTest::addColumn<std::optional<QString>>("storedName");
        QTest::addColumn<bool>("paired");

        using T = std::optional<QString>;
        QTest::addRow("token and name") << 200 << "{\"deviceToken\":\"t1\",\"name\":\"Lobby\"}"
                                        << "application/json"
                                        << ""
                                        << "" << T("t1") << T("Lobby") << true;
        QTest::addRow("no token") << 200 << "{\"name\":\"Lobby\"}"
                                  << "application/json"
                                  << "type"
                                  << "" << T() << T() << false;
        QTest::addRow("numeric token") << 200 << "{\"deviceToken\":5}"
                                       << "application/json"
                                       << "type"
                                       << "" << T() << T() << false;
        // An empty token is a successful answer and is stored, yet it does not count as paired.
        QTest::addRow("empty token") << 200 << "{\"deviceToken\":\"\"}"
                                     << "application/json"
                                     << ""
                                     << "" << T("") << T("") << false;
        // The token is stored before the name is read. The call fails on the number 3, but t2 is
        // already in the store and the client is paired.
        QTest::addRow("name of wrong type after the token")
            << 200 << "{\"deviceToken\":\"t2\",\"name\":3}"
            << "application/json"
            << "type"
            << "" << T("t2") << T() << true;
        // The screenId is read last: by the time false is refused, the token t3 and the empty name
        // of an answer without one are both stored.
        QTest::addRow("screenId of wrong type")
            << 200 << "{\"deviceToken\":\"t3\",\"screenId\":false}"
            << "application/json"
            << "type"
            << "" << T("t3") << T("") << true;
        QTest::addRow("404 with error") << 404 << "{\"error\":\"Code expired\"}"
                                        << "application/json"
                                        << "plain"
                                        << "Exception: Code expired" << T() << T() << false;
        // An error that is not a string is shown as its JSON text.
        QTest::addRow("error of another type") << 400 << "{\"error\":{\"code\":7}}"
                                               << "application/json"
                                               << "plain"
                                               << "Exception: {\"code\":7}" << T() << T() << false;
        // A null error counts as none, so the fallback text with the status is used.
        QTest::addRow("null error") << 409 << "{\"error\":null}"
                                    << "application/json"
                                    << "plain"
                                    << "Exception: Pairing failed (409)" << T() << T() << false;
        QTest::addRow("500 not JSON") << 500 << "<html>oops</html>"
                                      << "text/html"
                                      << "plain"
                                      << "Exception: Pairing failed (500)" << T() << T() << false;
        // For pairing, a 401 is an ordinary refusal and not the "unauthorized" kind that the calls
        // with a token give.
        QTest::addRow("401 empty") << 401 << ""
                                   << ""
                                   << "plain"
                                   << "Exception: Pairing failed (401)" << T() << T() << false;
        QTest::addRow("array body") << 200 << "[1]"
                                    << "application/json"
                                    << "type"
                                    << "" << T() << T() << false;
    }
    void pairAnswers()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, contentType);
        QFETCH(QString, kind);
        QFETCH(QString, failure);
        QFETCH(std::optional<QString>, storedToken);
        QFETCH(std::optional<QString>, storedName);
        QFETCH(bool, paired);

        scriptOnce(
            "/api/screens/pair", answer(status, body.toStdString(), contentType.toStdString()));
        const auto result = run(api->pair(QStringLiteral("code")));
        QCOMPARE(result.kind, kind);
        // Rows that end in a type error leave the text empty, meaning that it is not compared.
        if (!failure.isEmpty())
            QCOMPARE(result.failure, failure);
        QCOMPARE(api->isPaired(), paired);
        auto stored = [&](const QString &key) -> std::optional<QString> {
            return store.values.contains(key) ? std::optional(store.values.value(key).toString())
                                              : std::nullopt;
        };
        QCOMPARE(stored(KrovaApi::deviceTokenKey), storedToken);
        QCOMPARE(stored(KrovaApi::screenNameKey), storedName);
        if (kind.isEmpty()) {
            // Neither of the succeeding rows sends a screenId, and a missing one reads as an empty
            // string.
            QCOMPARE(result.value->screenId, QString());
            QCOMPARE(result.value->name, storedName.value_or(QString()));
        }
    }

    void fetchProgramAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("failure");
        // A success status alone is not enough: a 204 carries no program and fails the poll.
        QTest::addRow("204") << 204 << ""
                             << "plain"
                             << "Exception: program 204";
        QTest::addRow("401") << 401 << ""
                             << "unauthorized"
                             << "";
        // The service's error text is not used here, unlike in pairing: the message holds the
        // status alone.
        QTest::addRow("500") << 500 << "{\"error\":\"x\"}"
                             << "plain"
                             << "Exception: program 500";
        // Valid JSON that is not an object gives a program without items and with revision 0,
        // unlike the unparsable bodies further down.
        QTest::addRow("array body") << 200 << "[1,2]"
                                    << ""
                                    << "";
        QTest::addRow("null body") << 200 << "null"
                                   << ""
                                   << "";
        // Not a program at all: a failed poll, not an empty program.
        QTest::addRow("not JSON") << 200 << "hello"
                                  << "plain"
                                  << "Exception: the program is not JSON";
        QTest::addRow("HTML page") << 200 << "<!doctype html><html><body>Maintenance</body></html>"
                                   << "plain"
                                   << "Exception: the program is not JSON";
        QTest::addRow("cut off") << 200 << "{\"revision\":3,\"items\":[{\"id\":\"a\"}"
                                 << "plain"
                                 << "Exception: the program is not JSON";
        // 200,000 open brackets must end as an ordinary failure; a parser that recursed once per
        // level could run out of stack.
        QTest::addRow("nested too deep") << 200 << QString(200'000, '[') << "plain"
                                         << "Exception: the program is not JSON";
        QTest::addRow("wrong member type") << 200 << "{\"revision\":\"7\"}"
                                           << "type"
                                           << "";
    }
    void fetchProgramAnswers()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, kind);
        QFETCH(QString, failure);
        pairWithToken("tok");
        scriptOnce("/api/screens/program", answer(status, body.toStdString()));
        const auto result = run(api->fetchProgram());
        QCOMPARE(result.kind, kind);
        // The rows for type errors give no text, so for them the kind alone is compared.
        if (kind != "type")
            QCOMPARE(result.failure, failure);
        if (kind.isEmpty()) {
            QCOMPARE((*result.value)->items().size(), 0);
            QCOMPARE((*result.value)->revision().toDouble(), 0.0);
        }
        const Json request = lastRequest(*service);
        QCOMPARE(text(request["method"]), QString("GET"));
        QCOMPARE(header(request, "Authorization"), std::optional<QString>("Bearer tok"));
        // A GET has no body and must not announce a type for one.
        QCOMPARE(header(request, "Content-Type"), std::nullopt);
        QCOMPARE(text(request["body"]), QString(""));
    }

    void fetchProgramDecodesTheServiceProgram()
    {
        // Nothing is scripted here, so the service itself answers and needs a token that it
        // issued.
        const QByteArray token = service->pair();
        QVERIFY(!token.isEmpty());
        QVERIFY(service->writeProgram({ { "playlistId", "p1" },
            { "items", { { { "id", "a" }, { "type", "IMAGE" }, { "src", "/media/a.png" } } } } }));
        pairWithToken(QString::fromLatin1(token));
        const auto result = run(api->fetchProgram());
        QVERIFY2(result.value, qPrintable(result.failure));
        QCOMPARE((*result.value)->playlistId(), std::optional<QString>("p1"));
        QCOMPARE((*result.value)->items().size(), 1);
        // A src that starts with a slash is resolved against the origin passed in: /media/a.png
        // becomes the service's origin plus that path.
        QCOMPARE((*result.value)->items()[0]->absoluteSrc(service->origin()),
            service->origin() + "/media/a.png");
    }

    // A program larger than the player takes, in bytes or in items, is a
    // failure of the poll, never a smaller or empty program.
    void programsLargerThanThePlayerTakesAreRefused_data()
    {
        QTest::addColumn<qint64>("bytes"); // the answer's length, padded
        QTest::addColumn<int>("items");
        QTest::addColumn<bool>("taken");
        const qint64 cap = ProgramLimits::maxBytes;
        QTest::addRow("at the size cap") << cap << 1 << true;
        QTest::addRow("one byte over it") << cap + 1 << 1 << false;
        // Zero bytes means no padding: the program keeps its natural length and the item count
        // alone decides.
        QTest::addRow("at the item cap") << qint64(0) << int(ProgramLimits::maxItems) << true;
        QTest::addRow("one item over it") << qint64(0) << int(ProgramLimits::maxItems) + 1 << false;
    }
    void programsLargerThanThePlayerTakesAreRefused()
    {
        QFETCH(qint64, bytes);
        QFETCH(int, items);
        QFETCH(bool, taken);
        pairWithToken("tok");
        Json list = Json::array();
        for (int i = 0; i < items; ++i)
            list.push_back(Json { { "id", std::to_string(i) }, { "type", "IMAGE" } });
        Json program { { "revision", 3 }, { "items", list }, { "pad", "" } };
        // Measured with "pad" present but empty, so that each x added later lengthens the document
        // by exactly one byte. If the unpadded text had 70 bytes and the target were 1000, 930
        // would be added.
        const qint64 unpadded = qint64(program.dump().size());
        if (bytes > unpadded)
            program["pad"] = std::string(size_t(bytes - unpadded), 'x');
        // Proves that the document has exactly the intended length, without which the rows at the
        // cap and one byte over it would show nothing. With a target of 0 the unpadded length is
        // expected.
        QCOMPARE(qint64(program.dump().size()), std::max(bytes, unpadded));
        scriptOnce("/api/screens/program", answer(200, program.dump()));

        const auto result = run(api->fetchProgram());
        if (taken) {
            QVERIFY2(result.value, qPrintable(result.failure));
            QCOMPARE((*result.value)->items().size(), items);
            return;
        }
        // Exceeding either cap gives the same kind and wording, so the rows need no text of their
        // own.
        QCOMPARE(result.kind, QString("plain"));
        QVERIFY2(result.failure.contains("too large"), qPrintable(result.failure));
    }

    void heartbeat()
    {
        // Nothing is sent without a token.
        QCOMPARE(run(api->heartbeat()).kind, QString());
        QVERIFY(service->requests().empty());

        pairWithToken("tok");
        // A heartbeat does not fail on a 500; of the statuses tried here, the 401 below is the one
        // that reaches the caller.
        scriptOnce("/api/screens/heartbeat", answer(500, ""));
        QCOMPARE(run(api->heartbeat()).kind, QString());
        Json request = lastRequest(*service);
        // A heartbeat called without the optional value sends an empty object instead of a null
        // member; a given false is sent as such, as the next request shows.
        QCOMPARE(text(request["body"]), QString("{}"));
        QCOMPARE(header(request, "Authorization"), std::optional<QString>("Bearer tok"));
        QCOMPARE(header(request, "Content-Type"), std::optional<QString>("application/json"));

        scriptOnce("/api/screens/heartbeat", answer(200, ""));
        QCOMPARE(run(api->heartbeat(false)).kind, QString());
        QCOMPARE(text(lastRequest(*service)["body"]), QString("{\"kiosk\":false}"));

        scriptOnce("/api/screens/heartbeat", answer(401, ""));
        QCOMPARE(run(api->heartbeat()).kind, QString("unauthorized"));
    }

    void postPlaysWireForm()
    {
        pairWithToken(QString::fromLatin1(service->pair()));
        using namespace std::chrono;
        // The first event falls on a whole millisecond and is written with three decimals. The
        // second is 456 microseconds later and needs six: .123456.
        const PlayTime at = sys_days(2025y / March / 1) + 6h + 30min + 5s + 123ms;
        QList<PlayEvent> events { { "m1", "Café \"A\"", "file", at, 1500 },
            { "m2", "B", "render", at + 456us, std::nullopt } };
        const auto result = run(api->postPlays(events));
        QCOMPARE(result.value, std::optional<bool>(true));
        const Json request = lastRequest(*service);
        QCOMPARE(text(request["path"]), QString("/api/screens/plays"));
        QCOMPARE(header(request, "Content-Type"), std::optional<QString>("application/json"));
        // The comparison is on the text, so member order, escaping and spacing count too. A
        // missing duration is sent as null and not left out.
        QCOMPARE(QString::fromStdString(request["body"].get<std::string>()),
            QString(
                "{\"events\":[{\"mediaId\":\"m1\",\"name\":\"Café \\\"A\\\"\",\"kind\":\"file\","
                "\"playedAt\":\"2025-03-01T06:30:05.123Z\",\"durationMs\":1500},"
                "{\"mediaId\":\"m2\",\"name\":\"B\",\"kind\":\"render\","
                "\"playedAt\":\"2025-03-01T06:30:05.123456Z\",\"durationMs\":null}]}"));
        // No answer was scripted, so the service handled the post itself and kept both events.
        QCOMPARE(service->plays().size(), 2u);
    }

    void postPlaysOutcomes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("delivered");
        QTest::addRow("200") << 200 << true;
        QTest::addRow("401 is done") << 401 << true;
        QTest::addRow("500 is done") << 500 << true;
        // These three gateway statuses report the events as not delivered. A 401 or a 500 gives
        // true just like a 200, so a caller must not read true as proof that the service kept the
        // events.
        QTest::addRow("502") << 502 << false;
        QTest::addRow("503") << 503 << false;
        QTest::addRow("504") << 504 << false;
    }
    void postPlaysOutcomes()
    {
        QFETCH(int, status);
        QFETCH(bool, delivered);
        pairWithToken("tok");
        scriptOnce("/api/screens/plays", answer(status, ""));
        const PlayEvent event { "m", "n", "file", PlayTime {}, std::nullopt };
        QCOMPARE(run(api->postPlays({ event })).value, std::optional<bool>(delivered));
    }

    void postPlaysSendsNothingWithoutTokenOrEvents()
    {
        const PlayEvent event { "m", "n", "file", PlayTime {}, std::nullopt };
        // Without a token the call reports true although nothing left the client; an empty list,
        // tried next with a token, does the same.
        QCOMPARE(run(api->postPlays({ event })).value, std::optional<bool>(true));
        pairWithToken("tok");
        QCOMPARE(run(api->postPlays({})).value, std::optional<bool>(true));
        QVERIFY(service->requests().empty());
    }

    void fetchBytes()
    {
        pairWithToken(QString::fromLatin1(service->pair()));
        // The length is given because the first byte is zero, and a QByteArray made from the bare
        // literal would stop there. The bytes also show that media is not treated as text.
        QVERIFY(service->addMedia("pic.bin", QByteArray("\x00\x01\xff", 3)));
        const auto bytes = run(api->fetchBytes(service->origin() + "/media/pic.bin"));
        QCOMPARE(bytes.value, std::optional<QByteArray>(QByteArray("\x00\x01\xff", 3)));

        const auto missing = run(api->fetchBytes(service->origin() + "/media/absent.png"));
        QCOMPARE(missing.failure, QString("Exception: media 404"));

        scriptOnce("/media/x.png", answer(401, ""));
        QCOMPARE(
            run(api->fetchBytes(service->origin() + "/media/x.png")).kind, QString("unauthorized"));

        // Drops the requests made above, so the empty record at the end speaks for the two refused
        // addresses alone.
        service->clearRequests();
        QCOMPARE(run(api->fetchBytes("not an address")).kind, QString("plain"));
        // Addresses that are not http or https end as a plain failure before a request is made; a
        // local file must not be read through the media path.
        QCOMPARE(run(api->fetchBytes("file:///etc/passwd")).kind, QString("plain"));
        QVERIFY(service->requests().empty());
    }

    // The bearer token goes to the service's own origin only.
    void credentialStaysOnItsOrigin()
    {
        pairWithToken("tok");
        const QString otherOrigin = service->origin().replace("localhost", "127.0.0.1");
        QVERIFY(service->addMedia("a.bin", "A"));

        run(api->fetchBytes(otherOrigin + "/media/a.bin"));
        QCOMPARE(header(lastRequest(*service), "Authorization"), std::nullopt);
        // Headers handed out for media must follow the same rule as the client's own requests: no
        // entry for a foreign origin, the bearer token for the service's.
        QVERIFY(api->mediaHeaders(QUrl(otherOrigin + "/media/a.bin")).isEmpty());
        QCOMPARE(api->mediaHeaders(QUrl(service->origin() + "/media/a.bin")),
            (QMap<QString, QString> { { "Authorization", "Bearer tok" } }));

        // A redirect to another origin drops it; one back to the service adds it.
        service->clearRequests();
        // The chain runs from the service to the other origin and back to /media/a.bin, which
        // makes three requests. The token is decided anew at each hop: sent, withheld, sent.
        scriptOnce("/go-away",
            Json { { "redirect", (otherOrigin + "/come-back").toStdString() }, { "times", 1 } });
        scriptOnce("/come-back",
            Json { { "redirect", (service->origin() + "/media/a.bin").toStdString() },
                { "times", 1 } });
        const auto result = run(api->fetchBytes(service->origin() + "/go-away"));
        const Json requests = service->requests();
        QCOMPARE(requests.size(), 3u);
        QCOMPARE(header(requests[0], "Authorization"), std::optional<QString>("Bearer tok"));
        QCOMPARE(header(requests[1], "Authorization"), std::nullopt);
        QCOMPARE(header(requests[2], "Authorization"), std::optional<QString>("Bearer tok"));
    }

    void resolveMediaFollowsRedirects_data()
    {
        QTest::addColumn<QString>("redirect"); // {self}, {other}: the two origins; empty: none
        QTest::addColumn<QString>("resolved"); // empty: the call fails
        // The length of this list is also the expected number of requests, the final one included.
        QTest::addColumn<QList<bool>>("authorized"); // per request, in order

        QTest::addRow("no redirect") << ""
                                     << "{self}/media/v.mp4" << QList<bool> { true };
        QTest::addRow("another path on the service")
            << "{self}/media/v.mp4"
            << "{self}/media/v.mp4" << QList<bool> { true, true };
        QTest::addRow("another origin") << "{other}/bucket/v.mp4"
                                        << "{other}/bucket/v.mp4" << QList<bool> { true, false };
        // The hop succeeds and its target answers 404, so two requests are made, both with the
        // token, and the call fails.
        QTest::addRow("to a missing file") << "{self}/media/absent.mp4"
                                           << "" << QList<bool> { true, true };
    }

    // Where a video plays from: the redirects taken by the player's policy,
    // with the token only on the service's origin.
    void resolveMediaFollowsRedirects()
    {
        QFETCH(QString, redirect);
        QFETCH(QString, resolved);
        QFETCH(QList<bool>, authorized);
        const QString other = service->origin().replace("localhost", "127.0.0.1");
        // Takes its argument by value because replace changes the string in place. The ports are
        // known only at run time, hence the placeholders in the table.
        const auto place = [&](QString address) {
            return address.replace("{self}", service->origin()).replace("{other}", other);
        };
        pairWithToken(QString::fromLatin1(service->pair()));
        // Pairing left a request behind; without this the count below would be one too high.
        QVERIFY(service->clearRequests());
        QVERIFY(service->addMedia("v.mp4", QByteArray(4 * 1024 * 1024, 'v')));
        // Object storage: no credential needed, none expected.
        scriptOnce("/bucket/v.mp4", Json { { "status", 200 }, { "body", "v" } });
        QString start = service->origin() + "/media/v.mp4";
        if (!redirect.isEmpty()) {
            // Rows with a redirect start at a hop that points to the row's target; the row without
            // one asks for the video directly.
            start = service->origin() + "/media/hop.mp4";
            scriptOnce("/media/hop.mp4", Json { { "redirect", place(redirect).toStdString() } });
        }

        const auto outcome = run(api->resolveMedia(QUrl(start)));
        if (resolved.isEmpty()) {
            QCOMPARE(outcome.failure, QString("Exception: media 404"));
        } else {
            QCOMPARE(outcome.kind, QString());
            QCOMPARE(outcome.value, std::optional(QUrl(place(resolved))));
        }
        const Json requests = service->requests();
        // Checked before the loop, which indexes requests by the length of authorized and would
        // otherwise run past a shorter record.
        QCOMPARE(int(requests.size()), authorized.size());
        for (qsizetype i = 0; i < authorized.size(); ++i) {
            // Resolving uses GET for each hop, not HEAD.
            QCOMPARE(text(requests[i]["method"]), QString("GET"));
            QCOMPARE(header(requests[i], "Authorization").has_value(), authorized[i]);
        }
    }

    void answerCharsets_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("failure");
        // The byte 0xE9 is é in ISO-8859-1. Followed by a quote it is not valid UTF-8, so this one
        // body serves both the rows that decode it and those that must refuse it.
        const QByteArray latin1Error = QByteArray("{\"error\":\"Caf") + char(0xe9) + "\"}";
        const QByteArray utf8Error = "{\"error\":\"Café\"}";
        QTest::addRow("json is UTF-8")
            << QByteArray("application/json") << utf8Error << "Exception: Café";
        // The charset may stand in quotes and may be spelled without its hyphen.
        QTest::addRow("named UTF-8")
            << QByteArray("text/plain; charset=\"UTF8\"") << utf8Error << "Exception: Café";
        QTest::addRow("ISO-8859-1") << QByteArray("application/json; charset=iso-8859-1")
                                    << latin1Error << "Exception: Café";
        QTest::addRow("latin1 alias")
            << QByteArray("application/json;charset=Latin1") << latin1Error << "Exception: Café";
        // An unknown name falls back to ISO-8859-1, in which each byte has a character, so
        // decoding cannot fail.
        QTest::addRow("unknown charset is ISO-8859-1")
            << QByteArray("application/json; charset=klingon") << latin1Error << "Exception: Café";
        QTest::addRow("no content type is ISO-8859-1")
            << QByteArray() << latin1Error << "Exception: Café";
        // Bytes that do not fit the charset end the call with a message of their own; they are not
        // replaced with substitute characters.
        QTest::addRow("invalid UTF-8") << QByteArray("application/json") << latin1Error
                                       << "Exception: the answer is not valid UTF-8";
        QTest::addRow("ASCII with a high byte")
            << QByteArray("application/json; charset=us-ascii") << latin1Error
            << "Exception: the answer is not valid US-ASCII";
    }
    void answerCharsets()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, failure);
        // The body travels as base64 because a JSON string holds Unicode text and could not carry
        // the lone Latin-1 byte unchanged.
        Json rule = { { "path", "/api/screens/pair" }, { "status", 400 },
            { "bodyBase64", body.toBase64().toStdString() }, { "times", 1 } };
        if (!contentType.isEmpty())
            rule["headers"] = { { "Content-Type", contentType.toStdString() } };
        QVERIFY(service->script(rule));
        // Pairing is used because it puts the service's error text into its failure, which makes
        // the decoded body visible.
        QCOMPARE(run(api->pair("x")).failure, failure);
    }

    void playedAtForm_data()
    {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("text");
        QTest::addRow("epoch") << qint64(0) << "1970-01-01T00:00:00.000Z";
        // Decimals come in groups of three: 123,000 microseconds past the second is written .123.
        QTest::addRow("milliseconds")
            << qint64(1'740'810'605'123'000) << "2025-03-01T06:30:05.123Z";
        QTest::addRow("microseconds")
            << qint64(1'740'810'605'123'456) << "2025-03-01T06:30:05.123456Z";
        // One microsecond past the second needs all six decimals, with the zeros in front kept:
        // .000001.
        QTest::addRow("only microseconds")
            << qint64(1'740'810'605'000'001) << "2025-03-01T06:30:05.000001Z";
    }
    void playedAtForm()
    {
        QFETCH(qint64, micros);
        QFETCH(QString, text);
        QCOMPARE(formatPlayedAt(PlayTime(std::chrono::microseconds(micros))), text);
    }

    // Journals on disk bind their events to tokens by these tags: they never
    // change, and the client names the token it holds by the same one.
    void tokenTagIsStable()
    {
        QCOMPARE(tokenTagOf("device-token"), QByteArray("73fff793651a92729a8553521d5f1c55"));
        // An empty token has an empty tag, so holding no token gives the same tag as holding an
        // empty one.
        QCOMPARE(tokenTagOf(QString()), QByteArray());
        QCOMPARE(api->tokenTag(), QByteArray());
        pairWithToken("device-token");
        QCOMPARE(api->tokenTag(), tokenTagOf("device-token"));
        // Saving an empty token takes the tag away again; the tag follows the current token and is
        // not kept from the earlier one.
        pairWithToken(QString());
        QCOMPARE(api->tokenTag(), QByteArray());
    }

    // A client that goes away ends what it was waiting for with a failure.
    void requestsInFlightEndWithTheClient()
    {
        pairWithToken("tok");
        // The three-second delay keeps the request open long enough to destroy the client under
        // it. If the request outlived the client, the answer would arrive and the outcome would be
        // "done".
        scriptOnce("/api/screens/program",
            Json { { "status", 200 }, { "body", "{}" }, { "delayMs", 3000 }, { "times", 1 } });
        QString kind;
        auto task = [](QCoro::Task<ProgramPtr> fetch, QString &outcome) -> QCoro::Task<> {
            try {
                co_await std::move(fetch);
                outcome = "done";
            } catch (const NetworkError &) {
                outcome = "network";
            } catch (...) {
                outcome = "other";
            }
        }(api->fetchProgram(), kind);
        // Waits until the service has the request, so that the client is destroyed with a request
        // truly under way and not before it was sent.
        QTRY_COMPARE(service->requests().size(), 1u);
        api.reset();
        QTRY_COMPARE(kind, QString("network"));
    }

    // A request that has no whole answer by its deadline fails; it does not
    // wait for ever on a server that accepts and then says nothing.
    void deadlines_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("server"); // "silent": no TLS handshake; else a rule
        const QString hang = R"({"hang":true})";
        // Sends part of the promised body and then keeps the connection open, so the deadline has
        // to end the request and not a closed connection.
        const QString midBody = QString::fromStdString(Json { { "status", 200 },
            { "body", std::string(8192, 'x') }, { "truncate", true },
            { "hang", true } }.dump());
        QTest::addRow("program, no TLS handshake") << "program"
                                                   << "silent";
        QTest::addRow("program, no answer") << "program" << hang;
        QTest::addRow("program, answer stops mid-body") << "program" << midBody;
        QTest::addRow("heartbeat, no TLS handshake") << "heartbeat"
                                                     << "silent";
        QTest::addRow("heartbeat, no answer") << "heartbeat" << hang;
        QTest::addRow("plays, no answer") << "plays" << hang;
        QTest::addRow("pair, no answer") << "pair" << hang;
        QTest::addRow("media, answer stops mid-body") << "media" << midBody;
    }
    void deadlines()
    {
        QFETCH(QString, operation);
        QFETCH(QString, server);
        PlainServer silent;
        const QString origin = server == "silent" ? silent.origin("https") : service->origin();
        // Deadlines of 300 ms keep the rows short. The client is declared after this HttpClient
        // and is therefore destroyed before it.
        HttpClient http(trustFor(origin).tls(), HttpLimits { 300ms, 300ms, 300ms });
        KrovaApi client(&store, trustFor(origin), http);
        KrovaApiTestAccess::saveToken(client, "tok");
        if (server != "silent") {
            Json rule = Json::parse(server.toStdString());
            rule["path"] = pathOf(operation).toStdString();
            QVERIFY(service->script(rule));
        }

        // Ten seconds is far beyond the deadlines, so "still running" would mean that none of them
        // took effect.
        const Outcome<Done> outcome = runOperation(client, operation, 10'000);
        // postPlays turns the timeout into a false result, so there is no message to look at.
        if (operation == "plays") {
            QCOMPARE(outcome.kind, QString("not delivered"));
        } else {
            QCOMPARE(outcome.kind, QString("network"));
            QVERIFY2(outcome.failure.contains("timed out"), qPrintable(outcome.failure));
        }
        // Against the silent server only connections can be counted, and the client may open more
        // than one. The service sees whole requests and must have had exactly one, so a timeout is
        // not followed by a second try.
        if (server == "silent")
            QVERIFY(silent.connections >= 1);
        else
            QCOMPARE(service->requests().size(), 1u);
    }

    // An answer whose connection closes before the body it promised is whole
    // is a failure, not a shorter answer.
    void cutAnswersAreFailures_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addRow("program") << "program";
        QTest::addRow("media") << "media";
        QTest::addRow("pair") << "pair";
    }
    void cutAnswersAreFailures()
    {
        QFETCH(QString, operation);
        pairWithToken("tok");
        // If it were whole, this body would satisfy both pair and program, so the failure can come
        // only from the cut.
        QVERIFY(
            service->script(Json { { "path", pathOf(operation).toStdString() }, { "status", 200 },
                { "body", "{\"deviceToken\":\"abc\",\"items\":[]}" }, { "truncate", true } }));
        const Outcome<Done> outcome = runOperation(*api, operation, 10'000);
        QCOMPARE(outcome.kind, QString("network"));
    }

    // A 200 that Qt ends with an error of its own is a failure, not an empty
    // answer: a body that inflates a thousandfold (a decompression bomb) stops
    // as UnknownContentError with status 200.
    void successfulStatusWithAReplyErrorFails_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addRow("program") << "program";
        QTest::addRow("media") << "media";
    }
    void successfulStatusWithAReplyErrorFails()
    {
        QFETCH(QString, operation);
        pairWithToken("tok");
        // qCompress gives a zlib stream behind a four-byte length: "deflate".
        const QByteArray bomb = qCompress(QByteArray(32 * 1024 * 1024, '\0'), 9).mid(4);
        // The compressed stream is binary and goes in as base64. Its 32 MiB of zeros shrink to a
        // small fraction, which gives the extreme ratio that the test needs.
        QVERIFY(service->script(Json { { "path", pathOf(operation).toStdString() },
            { "status", 200 }, { "headers", Json { { "Content-Encoding", "deflate" } } },
            { "bodyBase64", bomb.toBase64().toStdString() }, { "times", 1 } }));
        const Outcome<Done> outcome = runOperation(*api, operation, 10'000);
        QCOMPARE(outcome.kind, QString("network"));
    }

    // Whole answers are read into memory only up to the client's limit.
    void answersOverTheSizeLimitFail_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<QString>("kind");
        // The limit is inclusive: 4096 bytes pass and 4097 fail.
        QTest::addRow("media at the limit") << "media" << 4096 << "";
        QTest::addRow("media over the limit") << "media" << 4097 << "network";
        // A program that large is refused as such; the player's own cap is lower still.
        QTest::addRow("program over the limit") << "program" << 100'000 << "plain";
    }
    void answersOverTheSizeLimitFail()
    {
        QFETCH(QString, operation);
        QFETCH(int, bytes);
        QFETCH(QString, kind);
        HttpLimits limits;
        // Only the size changes; the deadlines keep their defaults.
        limits.answerBytes = 4096;
        HttpClient http(trustFor(service->origin()).tls(), limits);
        KrovaApi client(&store, trustFor(service->origin()), http);
        KrovaApiTestAccess::saveToken(client, "tok");
        // The body is a run of x and no JSON. The program row still has to say "too large", so
        // size is judged before the content.
        scriptOnce(pathOf(operation).toUtf8().constData(),
            Json { { "status", 200 }, { "body", std::string(bytes, 'x') }, { "times", 1 } });

        const Outcome<Done> outcome = runOperation(client, operation, 10'000);
        QCOMPARE(outcome.kind, kind);
        if (!kind.isEmpty())
            QVERIFY2(outcome.failure.contains("too large"), qPrintable(outcome.failure));
    }

    // Redirects are followed only to http(s), and never from https to http,
    // whatever the request.
    void redirectsOutsideThePolicyAreRefused_data()
    {
        QTest::addColumn<QString>("operation");
        // Decides where the first request goes: to the service over https, or to the plain server,
        // which itself sends the redirect.
        QTest::addColumn<bool>("fromService"); // else from a plain http server
        QTest::addColumn<QString>("target"); // {plain}: the plain http server
        QTest::addRow("program, https to http")
            << "program" << true << "{plain}/api/screens/program";
        QTest::addRow("media, https to http") << "media" << true << "{plain}/media/held.bin";
        QTest::addRow("program, https to a local file")
            << "program" << true << "file:///etc/hostname";
        QTest::addRow("media, http to a local file") << "media" << false << "file:///etc/hostname";
        QTest::addRow("media, http to ftp") << "media" << false << "ftp://127.0.0.1/held.bin";
        QTest::addRow("media, http to a data address")
            << "media" << false << "data:text/plain,hello";
    }
    void redirectsOutsideThePolicyAreRefused()
    {
        QFETCH(QString, operation);
        QFETCH(bool, fromService);
        QFETCH(QString, target);
        // Built before {plain} is filled in, which is enough because the rows that use this text
        // have a target without the placeholder.
        const QByteArray redirect = "HTTP/1.1 302 Found\r\nLocation: " + target.toUtf8()
            + "\r\nContent-Length: 0\r\n\r\n";
        // When the service redirects, this server gets no answer to give and just counts whether
        // someone connects.
        PlainServer plain(fromService ? QByteArray() : redirect);
        target.replace("{plain}", plain.origin("http"));
        const QString origin = fromService ? service->origin() : plain.origin("http");
        HttpClient http(trustFor(origin).tls());
        KrovaApi client(&store, trustFor(origin), http);
        KrovaApiTestAccess::saveToken(client, "tok");
        if (fromService) {
            scriptOnce(pathOf(operation).toUtf8().constData(),
                Json { { "redirect", target.toStdString() }, { "times", 1 } });
        }

        const Outcome<Done> outcome = runOperation(client, operation, 10'000);
        QCOMPARE(outcome.kind, QString("network"));
        QVERIFY2(outcome.failure.startsWith("refused"), qPrintable(outcome.failure));
        // Exactly one first request is made and the target is not contacted: the service sees 1
        // request and the plain server 0 connections, or 0 and 1 when the plain server redirects.
        QCOMPARE(service->requests().size(), fromService ? 1u : 0u);
        QCOMPARE(plain.connections, fromService ? 0 : 1);
    }

    // A request ends at once when the service client it was made for, or the
    // HTTP client it runs on, goes; neither waits for the deadline.
    void requestsEndWithTheirOwner_data()
    {
        QTest::addColumn<QString>("goes");
        QTest::addRow("the service client goes") << "service client";
        QTest::addRow("the HTTP client goes") << "http client";
        QTest::addRow("the caller's owner goes") << "caller";
    }
    void requestsEndWithTheirOwner()
    {
        QFETCH(QString, goes);
        auto http = std::make_unique<HttpClient>(trustFor(service->origin()).tls());
        auto owner = std::make_unique<KrovaApi>(&store, trustFor(service->origin()), *http);
        KrovaApiTestAccess::saveToken(*owner, "tok");
        scriptOnce("/api/screens/program", Json { { "hang", true }, { "times", 1 } });
        auto caller = std::make_unique<QObject>();
        // Shared with the coroutine, which may still write its outcome after an early return from
        // this test.
        auto kind = std::make_shared<QString>();
        [](QCoro::Task<ProgramPtr> fetch, std::shared_ptr<QString> outcome) -> QCoro::Task<> {
            try {
                co_await std::move(fetch);
                *outcome = "done";
            } catch (const NetworkError &) {
                *outcome = "network";
            } catch (...) {
                *outcome = "other";
            }
        }(owner->fetchProgram(caller.get()), kind);
        // The request has reached the service and has no outcome yet, so whatever ends it
        // afterwards is the destruction below and not an earlier failure.
        QTRY_COMPARE(service->requests().size(), 1u);
        QVERIFY(kind->isEmpty());

        // Exactly one of the three goes while the other two stay. In the first case the service
        // client outlives the HttpClient it was built on and must bear that.
        if (goes == "http client")
            http.reset();
        else if (goes == "caller")
            caller.reset();
        else
            owner.reset();
        QTRY_COMPARE(*kind, QString("network"));
    }

    // A service that accepts every request and never answers gets one poll
    // and one heartbeat from the player, however long it stays so; the first
    // poll after the deadline reaches the service once it answers again.
    void controllerOutlastsAServiceThatNeverAnswers()
    {
        // These three seconds pass in real time, whereas the controller's timers run on the manual
        // clock. The two minutes of ticks below therefore take place before the first deadline.
        HttpClient http(trustFor(service->origin()).tls(), HttpLimits { 3s, 3s, 3s });
        KrovaApi client(&store, trustFor(service->origin()), http);
        KrovaApiTestAccess::saveToken(client, service->pair());
        QVERIFY(service->writeProgram(Json { { "revision", 7 },
            { "items",
                Json::array({ Json { { "id", "a" }, { "type", "IMAGE" }, { "src", "/media/a.png" },
                    { "durationMs", 10'000 } } }) } }));
        QVERIFY(service->script(Json { { "path", "/api/*" }, { "hang", true } }));
        test::ManualScheduler clock;
        test::RecordingPruner cache;
        QTemporaryDir data;
        DiskQueue disk(DiskQueue::Mode::Manual);
        PlayJournal journal(data.path(), clock, disk);
        PlayUploader uploader(&client, clock, journal);
        PlayerController controller(
            &client, clock, cache, journal, uploader, RebootTokenStore(&store));
        controller.start();
        // Eight steps of 15 seconds make the two minutes. Polls and heartbeats that fall due while
        // an earlier one still waits must not add requests.
        for (int tick = 0; tick < 8; ++tick)
            clock.advance(15s);
        // Requests are made on the spot, so this is every one the two minutes made.
        QCOMPARE(KrovaApiTestAccess::repliesWaiting(client), 2);
        // Both are held by the service before it answers again.
        QTRY_COMPARE_WITH_TIMEOUT(service->requests().size(), 3u, 20'000); // pairing too

        // New requests get the service's own answers again, but the two already held still run
        // into their deadline, and that turns the status to offline.
        QVERIFY(service->clearScripts());
        QTRY_COMPARE_WITH_TIMEOUT(controller.status(), LinkStatus::offline, 20'000);
        // One more step of the manual clock brings the next poll due; real time passing would not
        // start it.
        clock.advance(15s);
        QTRY_COMPARE_WITH_TIMEOUT(controller.status(), LinkStatus::online, 20'000);
        QVERIFY(controller.currentItem());
        QCOMPARE(controller.currentItem()->id(), QString("a"));
        // Stops the controller while the client, clock, cache and journal it works with still
        // exist.
        controller.dispose();
    }

    // A credential with a line break would smuggle a header of its own into
    // the request: such a request is not sent at all.
    void credentialThatWouldBreakTheRequestIsNotSent()
    {
        pairWithToken("tok\r\nX-Smuggled: yes");
        // These operations put the token into a header. Each fails as "network", the kind of a
        // lost connection, and the empty record afterwards proves that nothing was sent.
        for (const QString operation : { "program", "heartbeat", "media" }) {
            const Outcome<Done> outcome = runOperation(*api, operation, 10'000);
            QCOMPARE(outcome.kind, QString("network"));
        }
        QVERIFY(service->requests().empty());
    }

    void connectionFailures()
    {
        pairWithToken("tok");
        // Certificates are checked: without the development CA nothing gets through.
        const TrustConfig noCa(service->origin(), {});
        HttpClient untrustingHttp(noCa.tls());
        KrovaApi untrusting(&store, noCa, untrustingHttp);
        QCOMPARE(run(untrusting.pair("x")).kind, QString("network"));

        // From here on connections are refused. A heartbeat, which lets a 500 pass, does report
        // this, while postPlays answers false instead of throwing.
        QVERIFY(service->stop());
        QCOMPARE(run(api->pair("x")).kind, QString("network"));
        QCOMPARE(run(api->fetchProgram()).kind, QString("network"));
        QCOMPARE(run(api->heartbeat()).kind, QString("network"));
        const PlayEvent event { "m", "n", "file", PlayTime {}, std::nullopt };
        QCOMPARE(run(api->postPlays({ event })).value, std::optional<bool>(false));
        // Brings the service back for the tests that follow; init does the same if a check above
        // ended this one early.
        QVERIFY(service->start());
    }
};

// Gives the tests an application object with an event loop but no GUI, so they run without a
// display. The network replies and qWaitFor depend on that loop.
QTEST_GUILESS_MAIN(TestApi)
#include "tst_api.moc"
