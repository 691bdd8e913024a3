// The local screen service, exercised over real TLS with certificate
// verification on, as the player and the end-to-end tests use it.

#include "support/dev_service.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

using krova::test::DevService;
using Json = DevService::Json;

namespace {

// The code sits at a fixed place: "HTTP/1.1 " is nine characters, so in "HTTP/1.1 404 Not Found"
// the three from offset 9 are "404". An empty response gives 0, which scriptedHang relies on to
// mean that no head has arrived.
int statusOf(const QByteArray &rawResponse)
{
    // "HTTP/1.1 404 Not Found"
    if (!rawResponse.startsWith("HTTP/1.1 "))
        return 0;
    return rawResponse.mid(9, 3).toInt();
}

// Returns the value of the first header with this name, ignoring case, with the blanks around it
// removed. An absent header and an empty one both give an empty array.
QByteArray headerOf(const QByteArray &rawResponse, const QByteArray &name)
{
    const QByteArray head = rawResponse.left(rawResponse.indexOf("\r\n\r\n"));
    // Splitting at '\n' leaves a '\r' at the end of the lines, which trimmed() takes off the
    // value. The status line has no colon before it ends and so drops out at the colon test.
    for (const QByteArray &line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

// Takes what follows the first blank line, skipping the four bytes of "\r\n\r\n". While the head
// is still incomplete the result is empty, so scriptedHang can call this repeatedly on a response
// that is still growing.
QByteArray bodyOf(const QByteArray &rawResponse)
{
    const qsizetype end = rawResponse.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : rawResponse.mid(end + 4);
}

// Random contents make a shifted range or a wrong cut show up in a comparison, which a repeating
// pattern could hide.
QByteArray randomBytes(qsizetype size)
{
    // The array starts out with undefined bytes; generate() then writes one value into each
    // position, so none of them is read before it is set.
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator::global()->generate(data.begin(), data.end());
    return data;
}

// A file that cannot be opened gives the same empty array as an empty file. Where that matters,
// check for emptiness first, as revocationSurvivesRestart does.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Qt Test runs the private slots as test functions in the order declared here; a slot ending in
// _data supplies the rows for its namesake. The cases share one running service, so media files,
// the program, logs and tokens carry over from one to the next. Cases that restart the service or
// revoke tokens start one of their own, because losing the shared token would fail the cases after
// them.
class TestDevService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void verifiesAgainstTheDevelopmentCa();
    void pairing_data();
    void pairing();
    void usedCodeIsReplacedAndPrinted();
    void tokenGate_data();
    void tokenGate();
    void revocationSurvivesRestart();
    void programRevision();
    void outOfHours();
    void outOfHoursBadRequests_data();
    void outOfHoursBadRequests();
    void mediaFiles_data();
    void mediaFiles();
    void mediaPathsThatEscapeAreRefused_data();
    void mediaPathsThatEscapeAreRefused();
    void scriptedAnswers();
    void scriptedDelayAndTruncation();
    void scriptedHang_data();
    void scriptedHang();
    void badRulesAreRefused_data();
    void badRulesAreRefused();
    void requestRecordKeepsHeadersAsSent();
    void playsAndHeartbeatsAreLogged();
    void controlApiNeedsTheAdminToken();
    void malformedRequests_data();
    void malformedRequests();
    void keepAliveAndPipelining();
    void clockImage();
    void secretsAreOwnerOnly();
    void caSurvivesServerCertificateRenewal();

private:
    DevService service;
    // Obtained once in initTestCase and sent by most later cases, so it must stay valid for the
    // whole run.
    QByteArray token;
    // The screen that the shared token belongs to; playsAndHeartbeatsAreLogged expects it in the
    // log entries.
    QString screenId;
};

// Runs once before the other cases. If a check fails here, Qt Test skips the rest of them, so
// nothing runs against a service that did not start.
void TestDevService::initTestCase()
{
    QVERIFY2(service.start(), qPrintable(service.errorString()));
    token = service.pair(&screenId);
    QVERIFY(!token.isEmpty());
    // Used by the media row of tokenGate and by the wildcard rule in scriptedAnswers.
    QVERIFY(service.addMedia(QStringLiteral("gate.txt"), "gate"));
}

// Runs before each test function, and before each row of one with data. Cases may therefore count
// requests from zero and expect no leftover rule. The pairing code, the program and the logged
// plays are not reset here, so a case that depends on them sets them itself.
void TestDevService::init()
{
    QVERIFY(service.clearScripts());
    QVERIFY(service.clearRequests());
}

void TestDevService::verifiesAgainstTheDevelopmentCa()
{
    // A manager per request: one manager reuses connections across TLS settings.
    const auto fetch = [](QNetworkRequest request) {
        QNetworkAccessManager network;
        // Declared after the manager, so the reply is destroyed first. The manager would otherwise
        // delete it as its child, and the pointer would then delete it again.
        std::unique_ptr<QNetworkReply> reply(network.get(request));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        // The wait is skipped if the reply has already finished, since its signal would not come a
        // second time.
        if (!reply->isFinished())
            finished.wait();
        return std::pair(
            reply->error(), reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    };

    // Without the development CA the certificate must not be accepted.
    const auto untrusted = fetch(QNetworkRequest(service.url("/api/screens/program")));
    // The failure is in the handshake, before any HTTP is exchanged, so the error code is what
    // tells here and not the status.
    QCOMPARE(untrusted.first, QNetworkReply::SslHandshakeFailedError);

    // With it, both names in the certificate verify.
    for (const QString &host : { QStringLiteral("localhost"), QStringLiteral("127.0.0.1") }) {
        QNetworkRequest request(QUrl(
            QStringLiteral("https://%1:%2/api/screens/program").arg(host).arg(service.port())));
        request.setSslConfiguration(service.sslConfiguration());
        const auto trusted = fetch(request);
        // No token is sent, so 401 is the expected answer. It proves that the handshake passed and
        // the request reached the service.
        QCOMPARE(trusted.second, 401);
    }
}

// A string that is not exactly the current code gives 404; case and surrounding blanks count. A
// body without a string member pairingCode, or one that is not JSON, gives 400.
void TestDevService::pairing_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");

    QTest::addRow("current code") << QByteArray(R"({"pairingCode":"AB23CD"})") << 200;
    QTest::addRow("lower case") << QByteArray(R"({"pairingCode":"ab23cd"})") << 404;
    QTest::addRow("padded") << QByteArray(R"({"pairingCode":" AB23CD "})") << 404;
    QTest::addRow("wrong code") << QByteArray(R"({"pairingCode":"ZZZZZZ"})") << 404;
    QTest::addRow("empty code") << QByteArray(R"({"pairingCode":""})") << 404;
    QTest::addRow("number") << QByteArray(R"({"pairingCode":123456})") << 400;
    QTest::addRow("no member") << QByteArray("{}") << 400;
    QTest::addRow("not JSON") << QByteArray("pairingCode=AB23CD") << 400;
}

void TestDevService::pairing()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    // Set afresh for every row, because the successful row uses the code up. The rows then do not
    // depend on their order.
    QVERIFY(service.setCode(QStringLiteral("AB23CD")));

    const auto reply = service.request(
        "POST", "/api/screens/pair", body, { { "Content-Type", "application/json" } });
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.header("Content-Type"), QByteArray("application/json"));
    const Json answer = reply.json();
    if (status == 200) {
        QVERIFY(answer["deviceToken"].is_string());
        // 32 bytes are 256 bits, and at 6 bits a character base64 without padding needs 43
        // characters (256 / 6 = 42.7, rounded up).
        QVERIFY(answer["deviceToken"].get<std::string>().size() >= 43); // 32 random bytes
        QVERIFY(!answer["screenId"].get<std::string>().empty());
        QVERIFY(!answer["name"].get<std::string>().empty());
        // The code has already changed by the time the answer arrives, so it cannot pair a second
        // screen.
        QVERIFY(service.code() != QStringLiteral("AB23CD"));
    } else {
        QVERIFY(answer["error"].is_string());
        // A failed attempt does not use the code up.
        QCOMPARE(service.code(), QStringLiteral("AB23CD"));
    }
}

void TestDevService::usedCodeIsReplacedAndPrinted()
{
    QVERIFY(service.setCode(QStringLiteral("QW34ER")));
    QString firstScreen;
    const QByteArray first = service.pair(&firstScreen);
    QVERIFY(!first.isEmpty());

    // The same code a second time is treated like any wrong code.
    const auto again = service.postJson("/api/screens/pair", { { "pairingCode", "QW34ER" } });
    QCOMPARE(again.status, 404);

    const QString next = service.code();
    QCOMPARE(next.size(), 6);
    // 31 characters: the capitals without I, L and O, and the digits without 0 and 1.
    for (const QChar c : next)
        QVERIFY2(QStringLiteral("ABCDEFGHJKMNPQRSTUVWXYZ23456789").contains(c), qPrintable(next));
    // The line arrives through the output of the service process, independently of the HTTP
    // answers, so it may come a little later. The macro polls for it and keeps the event loop
    // running meanwhile.
    QTRY_VERIFY(service.outputLines().contains(QStringLiteral("pairing code: ") + next));

    QString secondScreen;
    const QByteArray second = service.pair(&secondScreen);
    QVERIFY(!second.isEmpty());
    // Pairing again makes a new screen with a new token; it does not hand out the first one again.
    QVERIFY(second != first);
    QVERIFY(secondScreen != firstScreen);
}

// The bodies are ones the service accepts, so that the token alone decides between 401 and
// okStatus.
void TestDevService::tokenGate_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("okStatus");

    QTest::addRow("program") << QByteArray("GET") << "/api/screens/program" << QByteArray() << 200;
    QTest::addRow("heartbeat") << QByteArray("POST") << "/api/screens/heartbeat" << QByteArray("{}")
                               << 204;
    QTest::addRow("plays") << QByteArray("POST") << "/api/screens/plays"
                           << QByteArray(R"({"events":[]})") << 204;
    QTest::addRow("media") << QByteArray("GET") << "/media/gate.txt" << QByteArray() << 200;
    QTest::addRow("clock") << QByteArray("GET") << "/render/clock.png" << QByteArray() << 200;
}

void TestDevService::tokenGate()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(int, okStatus);

    const auto send = [&](const DevService::Headers &headers) {
        return service.request(method, path, body, headers).status;
    };
    QCOMPARE(send({}), 401);
    QCOMPARE(send({ { "Authorization", "Bearer not-a-token" } }), 401);
    // A valid token counts only under the Bearer scheme. Sent bare or as Basic, it gets the same
    // 401 as an unknown one.
    QCOMPARE(send({ { "Authorization", token } }), 401);
    QCOMPARE(send({ { "Authorization", "Basic " + token } }), 401);
    QCOMPARE(send({ { "Authorization", "Bearer " + token } }), okStatus);
}

// Uses its own service because it restarts it and finally revokes every token. Two screens are
// paired, so that revoking one can be seen to leave the other alone.
void TestDevService::revocationSurvivesRestart()
{
    DevService own;
    QVERIFY2(own.start(), qPrintable(own.errorString()));
    const QByteArray kept = own.pair();
    const QByteArray revoked = own.pair();
    QVERIFY(!kept.isEmpty() && !revoked.isEmpty());

    QVERIFY(own.revoke(revoked));
    QCOMPARE(own.get("/api/screens/program", revoked).status, 401);
    QCOMPARE(own.get("/api/screens/program", kept).status, 200);
    // Revoking a token that was not issued is reported as 404, not passed over as a success.
    QCOMPARE(own.control("POST", "/_dev/revoke", R"({"token":"never-issued"})").status, 404);

    QVERIFY(own.stop()); // through /_dev/shutdown, exit code 0
    // Starting the same object again must bring back the state of the first run. The revoked token
    // stays refused, and the kept one still works without pairing anew.
    QVERIFY2(own.start(), qPrintable(own.errorString()));
    QCOMPARE(own.get("/api/screens/program", revoked).status, 401);
    QCOMPARE(own.get("/api/screens/program", kept).status, 200);

    // Tokens are kept as digests only.
    const QByteArray state = fileBytes(QDir(own.dataDir()).filePath("state.json"));
    // Needed before the next check: an unreadable file would come back empty, and an empty array
    // does not contain the token either.
    QVERIFY(!state.isEmpty());
    QVERIFY(!state.contains(kept));

    QVERIFY(own.revokeAll());
    QCOMPARE(own.get("/api/screens/program", kept).status, 401);
}

// Follows the revision through changes to the program document. It must rise whenever the served
// program changes and stay the same while it does not: no document < p1 < p2 < broken document.
void TestDevService::programRevision()
{
    const auto fetch = [this] { return service.get("/api/screens/program", token); };

    // Without a document the service still answers 200, with an empty item list and a revision
    // that the later ones must exceed.
    QVERIFY(service.removeProgram());
    auto reply = fetch();
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.header("Content-Type"), QByteArray("application/json"));
    Json program = reply.json();
    QCOMPARE(program["items"], Json::array());
    const qint64 missing = program["revision"].get<qint64>();

    // The braces for items build [{"id":"a"}]: the innermost pair is a member, the next level the
    // object and the outer one the array. The document has no revision, so the service supplies
    // it.
    QVERIFY(service.writeProgram({ { "playlistId", "p1" }, { "items", { { { "id", "a" } } } } }));
    program = fetch().json();
    const qint64 first = program["revision"].get<qint64>();
    QVERIFY(first > missing);
    // The revision goes in front; the document's own members follow in order.
    QCOMPARE(program.dump(),
        Json({ { "revision", first }, { "playlistId", "p1" }, { "items", { { { "id", "a" } } } } })
            .dump());
    // A second fetch with nothing changed in between returns the same number.
    QCOMPARE(fetch().json()["revision"].get<qint64>(), first);

    QVERIFY(service.writeProgram({ { "playlistId", "p2" }, { "items", Json::array() } }));
    const qint64 second = fetch().json()["revision"].get<qint64>();
    QVERIFY(second > first);

    // A document with its own revision is served byte for byte.
    const QByteArray own = R"({ "revision": 7.5, "rotate": 90.7, "items": [] })";
    QVERIFY(service.writeProgramText(own));
    // Compares the raw bytes. The blanks inside the braces and the fractional revision would show
    // if the service parsed the document and wrote it out again.
    QCOMPARE(fetch().body, own);

    // A document that cannot be parsed does not become an error for the player: it gets 200 with
    // an empty list. The revision is compared with second, because 7.5 came from the document and
    // not from the service's own sequence.
    QVERIFY(service.writeProgramText("{\"items\": [ oops"));
    reply = fetch();
    QCOMPARE(reply.status, 200);
    program = reply.json();
    QCOMPARE(program["items"], Json::array());
    QVERIFY(program["revision"].get<qint64>() > second);
}

void TestDevService::outOfHours()
{
    const auto fetch = [this] { return service.get("/api/screens/program", token).json(); };
    // The program has one item, so an empty list further down can only come from the out-of-hours
    // state.
    QVERIFY(service.writeProgram({ { "items", { { { "id", "a" } } } } }));
    const qint64 before = fetch()["revision"].get<qint64>();

    // Taken before the call, so the time the call itself takes can only make the distance to the
    // wake time longer.
    const QDateTime asked = QDateTime::currentDateTimeUtc();
    auto reply = service.control("POST", "/_dev/out-of-hours", R"({"wakeInSec": 3600})");
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.json()["outOfHours"], true);
    Json program = fetch();
    QCOMPARE(program["items"], Json::array());
    QVERIFY(program["revision"].get<qint64>() > before);
    const auto wake = QDateTime::fromString(
        QString::fromStdString(program["nextWakeAt"].get<std::string>()), Qt::ISODate);
    // Text without a zone would be read as local time, so this also checks that the service marks
    // the time as UTC.
    QCOMPARE(wake.timeSpec(), Qt::UTC);
    // Two seconds of slack cover the call and rounding to whole seconds: 3601 passes, 3603 does
    // not.
    QVERIFY(qAbs(asked.secsTo(wake) - 3600) <= 2);
    QCOMPARE(
        service.control("GET", "/_dev/out-of-hours").json()["nextWakeAt"], program["nextWakeAt"]);

    // Back to the program, at once or when the wake time comes.
    reply = service.control("DELETE", "/_dev/out-of-hours");
    QCOMPARE(reply.json()["outOfHours"], false);
    program = fetch();
    QCOMPARE(program["items"].size(), 1u);
    // The wake time is part of the answer only while the service is out of hours.
    QVERIFY(!program.contains("nextWakeAt"));
    const qint64 back = program["revision"].get<qint64>();
    // Started before the request, so it measures at least as long as the service has been asleep.
    // Below 1000 ms after the fetch, the wake time of 2 s cannot have come yet and the list must
    // be empty.
    QElapsedTimer sinceAsked;
    sinceAsked.start();
    QCOMPARE(service.control("POST", "/_dev/out-of-hours", R"({"wakeInSec": 2})").status, 200);
    const Json asleep = fetch()["items"];
    // The service keeps real time: on a loaded machine (sanitizers, parallel
    // builds) the wake time may have come before the answer.
    if (sinceAsked.elapsed() < 1000)
        QCOMPARE(asleep, Json::array());
    // The macro fetches anew at each poll. The limit of 6 s is three times the wake time.
    QTRY_COMPARE_WITH_TIMEOUT(fetch()["items"].size(), 1u, 6000);
    // Waking raises the revision although the document is unchanged, so a player that compares
    // revisions notices the return.
    QVERIFY(fetch()["revision"].get<qint64>() > back);
}

void TestDevService::outOfHoursBadRequests_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addRow("no body") << QByteArray("POST") << QByteArray() << 400;
    QTest::addRow("no wake time") << QByteArray("POST") << QByteArray("{}") << 400;
    QTest::addRow("zero") << QByteArray("POST") << QByteArray(R"({"wakeInSec": 0})") << 400;
    QTest::addRow("negative") << QByteArray("POST") << QByteArray(R"({"wakeInSec": -5})") << 400;
    QTest::addRow("fraction") << QByteArray("POST") << QByteArray(R"({"wakeInSec": 1.5})") << 400;
    QTest::addRow("text") << QByteArray("POST") << QByteArray(R"({"wakeInSec": "60"})") << 400;
    // 99999999999 seconds are more than 3000 years, and also more than a 32-bit integer holds.
    QTest::addRow("beyond a year")
        << QByteArray("POST") << QByteArray(R"({"wakeInSec": 99999999999})") << 400;
    // The body would be valid with POST, so 405 is for the method alone.
    QTest::addRow("put") << QByteArray("PUT") << QByteArray(R"({"wakeInSec": 60})") << 405;
}

void TestDevService::outOfHoursBadRequests()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QCOMPARE(service.control(method, "/_dev/out-of-hours", body).status, status);
    // A refused request must leave the state as it was. This counts on outOfHours having ended
    // with the service awake again.
    QCOMPARE(service.control("GET", "/_dev/out-of-hours").json()["outOfHours"], false);
}

void TestDevService::mediaFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("path");
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<QByteArray>("type");

    // 3145745 bytes. The odd size is no multiple of a power-of-two block, so a sender working in
    // such blocks ends with a partial one.
    QTest::addRow("large png") << "pics/photo.png"
                               << "/media/pics/photo.png" << qsizetype(3 * 1024 * 1024 + 17)
                               << QByteArray("image/png");
    QTest::addRow("video") << "clip.mp4"
                           << "/media/clip.mp4" << qsizetype(1000) << QByteArray("video/mp4");
    QTest::addRow("escaped name") << "with space.jpg"
                                  << "/media/with%20space.jpg" << qsizetype(64)
                                  << QByteArray("image/jpeg");
    // The length must be announced as 0. The range check is skipped for this row.
    QTest::addRow("empty file") << "empty.txt"
                                << "/media/empty.txt" << qsizetype(0) << QByteArray("text/plain");
}

void TestDevService::mediaFiles()
{
    QFETCH(QString, file);
    QFETCH(QString, path);
    QFETCH(qsizetype, size);
    QFETCH(QByteArray, type);

    const QByteArray bytes = randomBytes(size);
    QVERIFY(service.addMedia(file, bytes));

    const auto reply = service.get(path, token);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.header("Content-Length"), QByteArray::number(size));
    // The contents are random, so the type can only have come from the file name.
    QCOMPARE(reply.header("Content-Type"), type);
    QVERIFY(reply.body == bytes);

    // Byte ranges include both ends: 10-19 is ten bytes, the same as mid(10, 10). A file needs at
    // least 20 bytes to have a byte 19. Content-Range still gives the size of the whole file.
    if (size >= 20) {
        const auto range = service.request("GET", path, {},
            { { "Authorization", "Bearer " + token }, { "Range", "bytes=10-19" } });
        QCOMPARE(range.status, 206);
        QCOMPARE(range.header("Content-Range"), "bytes 10-19/" + QByteArray::number(size));
        QCOMPARE(range.body, bytes.mid(10, 10));
    }
}

// Qt Test calls this once, ahead of init() and the rows. The shared service is already running by
// then, so its content folder can be used here.
void TestDevService::mediaPathsThatEscapeAreRefused_data()
{
    // A secret beside the media folder, links out of it and a link within it.
    const QDir content(service.contentDir());
    QFile secret(content.filePath("secret.txt"));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("SECRET-OUTSIDE");
    secret.close();
    QVERIFY(service.addMedia("inside.txt", "inside"));
    // link() takes the target first and the name of the new link second. This link leads to the
    // parent of media, so link-out/secret.txt names the secret without any dots.
    QFile::link(content.path(), content.filePath("media/link-out"));
    QFile::link(content.filePath("secret.txt"), content.filePath("media/link-file.txt"));
    QFile::link(content.filePath("media/inside.txt"), content.filePath("media/link-in.txt"));

    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");

    // Refusals are 404, the same as for a file that does not exist, so the answer does not reveal
    // whether there is something at the target.
    QTest::addRow("dot dot") << QByteArray("/media/../secret.txt") << 404;
    QTest::addRow("escaped dots") << QByteArray("/media/%2e%2e/secret.txt") << 404;
    QTest::addRow("escaped slash") << QByteArray("/media/..%2fsecret.txt") << 404;
    // From pics it takes two steps up to reach the secret; one would end inside media.
    QTest::addRow("deeper") << QByteArray("/media/pics/..%2F..%2Fsecret.txt") << 404;
    QTest::addRow("folder link") << QByteArray("/media/link-out/secret.txt") << 404;
    QTest::addRow("file link") << QByteArray("/media/link-file.txt") << 404;
    QTest::addRow("the folder itself") << QByteArray("/media/") << 404;
    // %00 decodes to a zero byte. Handled as a C string, the path would end there and name
    // inside.txt, which does exist.
    QTest::addRow("NUL") << QByteArray("/media/inside.txt%00.png") << 404;
    // What counts is where a link leads, not that it is one.
    QTest::addRow("link within media") << QByteArray("/media/link-in.txt") << 200;
}

void TestDevService::mediaPathsThatEscapeAreRefused()
{
    QFETCH(QByteArray, target);
    QFETCH(int, status);

    // Written out by hand, so that the target reaches the service exactly as in the row. A URL
    // class could resolve the dots or change the escapes first.
    const QByteArray response = service.rawExchange("GET " + target
        + " HTTP/1.1\r\nHost: localhost\r\n"
          "Authorization: Bearer "
        + token + "\r\nConnection: close\r\n\r\n");
    QCOMPARE(statusOf(response), status);
    QVERIFY(!response.contains("SECRET-OUTSIDE"));
}

void TestDevService::scriptedAnswers()
{
    // A forced answer stands in for the whole answer, token check included,
    // with exactly its own headers.
    QVERIFY(service.script({ { "path", "/api/screens/program" }, { "status", 503 },
        { "body", "down" }, { "headers", { { "X-Why", "test" } } }, { "times", 1 } }));
    // Sent without a token: 503 instead of 401 shows that the rule is applied ahead of the token
    // check.
    auto reply = service.get("/api/screens/program");
    QCOMPARE(reply.status, 503);
    QCOMPARE(reply.body, QByteArray("down"));
    QCOMPARE(reply.header("X-Why"), QByteArray("test"));
    QVERIFY(!reply.hasHeader("Content-Type"));
    // The rule was good for one request, so the real answer is back.
    QCOMPARE(service.get("/api/screens/program", token).status, 200);

    // Rules apply in order, each for its count; a method filter limits a rule.
    QVERIFY(service.script(
        Json::array({ { { "path", "/api/screens/program" }, { "status", 500 }, { "times", 1 } },
            { { "path", "/api/screens/program" }, { "method", "POST" }, { "status", 418 } },
            { { "path", "/api/screens/program" }, { "status", 502 }, { "times", 1 } } })));
    // The first request uses up the 500 rule. The second passes over that one and the POST rule
    // and gets 502. For the third no rule is left that fits a GET. The POST rule has no count and
    // is still there, hence the clearing afterwards.
    QCOMPARE(service.get("/api/screens/program", token).status, 500);
    QCOMPARE(service.get("/api/screens/program", token).status, 502);
    QCOMPARE(service.get("/api/screens/program", token).status, 200);
    QVERIFY(service.clearScripts());

    // Pairing can be scripted, and a scripted pairing uses no code up.
    const QString code = service.code();
    QVERIFY(service.script(
        { { "path", "/api/screens/pair" }, { "status", 200 }, { "body", { { "deviceToken", 7 } } },
            { "headers", { { "Content-Type", "application/json" } } } }));
    reply = service.postJson("/api/screens/pair", { { "pairingCode", code.toStdString() } });
    QCOMPARE(reply.status, 200);
    // A body given as an object is sent as compact JSON, whereas the string "down" above went out
    // as it was.
    QCOMPARE(reply.body, QByteArray(R"({"deviceToken":7})"));
    QCOMPARE(service.code(), code);
    QVERIFY(service.clearScripts());

    // A trailing * covers every media path; a redirect is a 302 with Location.
    QVERIFY(service.script({ { "path", "/media/*" }, { "status", 404 } }));
    QVERIFY(service.script(
        { { "path", "/api/screens/program" }, { "redirect", "https://elsewhere.example/p" } }));
    // This rule still applies after the second call to script(), so a call adds to the rules and
    // does not replace them.
    QCOMPARE(service.get("/media/gate.txt", token).status, 404);
    reply = service.get("/api/screens/program", token);
    QCOMPARE(reply.status, 302);
    QCOMPARE(reply.header("Location"), QByteArray("https://elsewhere.example/p"));

    // Scripted or not, every request is on record.
    QCOMPARE(service.requests().size(), size_t(8));
}

void TestDevService::scriptedDelayAndTruncation()
{
    // Without a status the real answer comes, later.
    QVERIFY(
        service.script({ { "path", "/api/screens/program" }, { "delayMs", 300 }, { "times", 1 } }));
    QElapsedTimer clock;
    clock.start();
    const auto delayed = service.get("/api/screens/program", token);
    // The clock was started before the request, so the measured time covers the whole delay plus
    // the round trip.
    QVERIFY(clock.elapsed() >= 300);
    QCOMPARE(delayed.status, 200);
    QVERIFY(delayed.json()["items"].is_array());

    // A truncated answer announces more than it sends, then the connection closes.
    QVERIFY(service.script({ { "path", "/api/screens/program" }, { "status", 200 },
        { "body", R"({"revision":1,"items":[]})" }, { "truncate", true }, { "times", 1 } }));
    QByteArray response = service.rawExchange("GET /api/screens/program HTTP/1.1\r\n"
                                              "Host: localhost\r\n\r\n");
    QCOMPARE(statusOf(response), 200);
    // The body is 25 bytes long and the head announces all of them. 25 / 2 is 12, and the first
    // twelve bytes are {"revision": as checked on the next line.
    QCOMPARE(headerOf(response, "Content-Length"), QByteArray("25"));
    QCOMPARE(bodyOf(response), QByteArray(R"({"revision":)"));

    // The same for a streamed media file.
    const QByteArray bytes = randomBytes(1 << 20);
    QVERIFY(service.addMedia("cut.bin", bytes));
    // Without a count, so that the rule serves both the raw exchange and the client below.
    QVERIFY(service.script({ { "path", "/media/cut.bin" }, { "truncate", true } }));
    response = service.rawExchange("GET /media/cut.bin HTTP/1.1\r\nHost: localhost\r\n"
                                   "Authorization: Bearer "
        + token + "\r\n\r\n");
    QCOMPARE(statusOf(response), 200);
    QCOMPARE(headerOf(response, "Content-Length"), QByteArray::number(bytes.size()));
    QVERIFY(bodyOf(response) == bytes.left(bytes.size() / 2));

    // An ordinary client notices the cut, because the connection ends before the announced length
    // has arrived.
    const auto viaClient = service.get("/media/cut.bin", token);
    QVERIFY(viaClient.error != QNetworkReply::NoError);
}

void TestDevService::scriptedHang_data()
{
    QTest::addColumn<QByteArray>("rule");
    QTest::addColumn<bool>("head"); // whether the head arrives
    QTest::addColumn<int>("bodyBytes"); // how much of the body arrives

    // The row without a hang is the control: the same steps must then deliver the head and all 64
    // KiB.
    QTest::addRow("answered") << QByteArray(R"({"hang":false})") << true << 64 * 1024;
    QTest::addRow("no answer") << QByteArray(R"({"hang":true})") << false << 0;
    QTest::addRow("stops after half the body")
        << QByteArray(R"({"hang":true,"truncate":true})") << true << 32 * 1024;
}

// A held-back answer keeps its connection open and sends nothing (more),
// while the service goes on answering others.
void TestDevService::scriptedHang()
{
    QFETCH(QByteArray, rule);
    QFETCH(bool, head);
    QFETCH(int, bodyBytes);
    const QByteArray bytes = randomBytes(64 * 1024);
    QVERIFY(service.addMedia("held.bin", bytes));
    // The row gives only the behaviour. The path is added here, and a count of one, so that the
    // rule meets the held connection and the next request gets the real answer.
    Json parsed = Json::parse(rule.toStdString());
    parsed["path"] = "/media/held.bin";
    parsed["times"] = 1;
    QVERIFY(service.script(parsed));

    QSslSocket held;
    held.setSslConfiguration(service.sslConfiguration());
    QByteArray received;
    // Runs only while events are processed, which the QTRY macros and processEvents() below see
    // to.
    connect(&held, &QSslSocket::readyRead, this, [&] { received += held.readAll(); });
    held.connectToHostEncrypted(QStringLiteral("localhost"), service.port());
    QVERIFY(held.waitForEncrypted(10'000));
    held.write("GET /media/held.bin HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token
        + "\r\n\r\n");
    // The held request must have reached the service before the next one is sent; otherwise that
    // one could use up the rule instead.
    QTRY_COMPARE(service.requests().size(), size_t(1));

    // The rule is used up; whatever the service meant to send on the held
    // connection went out before it answered this.
    QCOMPARE(service.get("/media/held.bin", token).body, bytes);
    // When no head is due there is nothing to wait for; polling is for the rows that expect bytes.
    if (head)
        QTRY_VERIFY(bodyOf(received).size() >= bodyBytes);
    // Delivers what has already arrived, so that the checks below would also see bytes that should
    // not have been sent.
    QCoreApplication::processEvents();
    QCOMPARE(statusOf(received), head ? 200 : 0);
    if (head)
        QCOMPARE(headerOf(received, "Content-Length"), QByteArray::number(bytes.size()));
    // An exact comparison: one byte more than expected fails as well as one too few.
    QVERIFY(bodyOf(received) == bytes.left(bodyBytes));
    QCOMPARE(held.state(), QAbstractSocket::ConnectedState);
}

void TestDevService::badRulesAreRefused_data()
{
    QTest::addColumn<QByteArray>("rule");

    QTest::addRow("no path") << QByteArray(R"({"status":500})");
    QTest::addRow("control path") << QByteArray(R"({"path":"/_dev/code","status":500})");
    QTest::addRow("status too low") << QByteArray(R"({"path":"/x","status":99})");
    QTest::addRow("status as text") << QByteArray(R"({"path":"/x","status":"500"})");
    // In this raw string \r\n are JSON escapes. Once parsed, the value holds a real line break,
    // which would start a second header in the answer.
    QTest::addRow("header injection")
        << QByteArray(R"({"path":"/x","status":200,"headers":{"X-A":"a\r\nInjected: 1"}})");
    QTest::addRow("own Content-Length")
        << QByteArray(R"({"path":"/x","status":200,"headers":{"Content-Length":"5"}})");
    // Without a status the real answer is sent, so a scripted body would have no place to go.
    QTest::addRow("body without status") << QByteArray(R"({"path":"/x","body":"b"})");
    QTest::addRow("times zero") << QByteArray(R"({"path":"/x","status":500,"times":0})");
    // An unknown member is an error. If it were ignored, a typing mistake would leave a rule that
    // does nothing.
    QTest::addRow("misspelt member") << QByteArray(R"({"path":"/x","stauts":500})");
    QTest::addRow("hang as text") << QByteArray(R"({"path":"/x","hang":"yes"})");
    // Rules sent together are taken together or not at all: the valid first one must not be in the
    // list afterwards.
    QTest::addRow("one bad rule of two")
        << QByteArray(R"([{"path":"/x","status":500},{"path":"/y","status":1}])");
    QTest::addRow("not JSON") << QByteArray("{");
}

void TestDevService::badRulesAreRefused()
{
    QFETCH(QByteArray, rule);
    const auto reply = service.control("POST", "/_dev/script", rule);
    QCOMPARE(reply.status, 400);
    QVERIFY(reply.json()["error"].is_string());
    QCOMPARE(service.control("GET", "/_dev/script").json(), Json::array());
}

void TestDevService::requestRecordKeepsHeadersAsSent()
{
    // In UTF-8 the é takes two bytes, so size() counts bytes and not characters, as Content-Length
    // requires.
    const QByteArray body = R"({"events":[{"name":"Café"}]})";
    const QByteArray request = "POST /api/screens/plays?x=1&y=%20 HTTP/1.1\r\n"
                               "Host: localhost\r\n"
                               "x-lower: a\r\n"
                               "X-Dup: 1\r\n"
                               "X-Dup: 2\r\n"
                               "X-Spaces:   inner  value  \r\n"
                               "Authorization: Bearer nope\r\n"
                               "Content-Type: application/json\r\n"
                               "Content-Length: "
        + QByteArray::number(body.size())
        + "\r\n"
          "Connection: close\r\n\r\n"
        + body;
    // The request is refused for its token and must be on record all the same.
    QCOMPARE(statusOf(service.rawExchange(request)), 401);
    QVERIFY(service.control("GET", "/_dev/code").status == 200); // not recorded

    const Json records = service.requests();
    QCOMPARE(records.size(), size_t(1));
    const Json &record = records[0];
    QCOMPARE(record["method"], "POST");
    // The target is recorded as sent, with its query and with %20 not decoded.
    QCOMPARE(record["path"], "/api/screens/plays?x=1&y=%20");
    // Json::array() is needed: a plain list of such pairs would become an object, which cannot
    // show X-Dup twice. The record keeps the order and the spelling of the names. Of the blanks in
    // X-Spaces it drops the outer ones and keeps the two inside.
    const Json expectedHeaders = Json::array({
        { "Host", "localhost" },
        { "x-lower", "a" },
        { "X-Dup", "1" },
        { "X-Dup", "2" },
        { "X-Spaces", "inner  value" },
        { "Authorization", "Bearer nope" },
        { "Content-Type", "application/json" },
        { "Content-Length", std::to_string(body.size()) },
        { "Connection", "close" },
    });
    QCOMPARE(record["headers"].dump(), expectedHeaders.dump());
    QCOMPARE(QByteArray::fromStdString(record["body"].get<std::string>()), body);
    QVERIFY(QDateTime::fromString(
        QString::fromStdString(record["time"].get<std::string>()), Qt::ISODateWithMs)
                .isValid());

    QVERIFY(service.clearRequests());
    QCOMPARE(service.requests(), Json::array());
}

void TestDevService::playsAndHeartbeatsAreLogged()
{
    // init() does not clear the plays, so this case empties the log itself before counting.
    QCOMPARE(service.control("DELETE", "/_dev/plays").status, 204);
    // The events include a null duration and a time with microseconds. Both must come back as they
    // were sent.
    const Json first = { { "mediaId", "m1" }, { "name", "One" }, { "kind", "file" },
        { "playedAt", "2025-01-01T00:00:00.000Z" }, { "durationMs", 5000 } };
    const Json second = { { "mediaId", "m2" }, { "name", "Two" }, { "kind", "embed" },
        { "playedAt", "2025-01-01T00:00:05.000Z" }, { "durationMs", nullptr } };
    const Json third = { { "mediaId", "m3" }, { "name", "Three" }, { "kind", "render" },
        { "playedAt", "2025-01-01T00:00:10.000123Z" }, { "durationMs", 10 } };

    QCOMPARE(
        service.postJson("/api/screens/plays", { { "events", { first, second } } }, token).status,
        204);
    // Refused as a whole: the log still has exactly three entries below, from the requests before
    // and after this one.
    QCOMPARE(service.postJson("/api/screens/plays", { { "events", "x" } }, token).status, 400);
    QCOMPARE(
        service.postJson("/api/screens/plays", { { "events", { third } } }, token).status, 204);

    const Json logged = service.plays();
    QCOMPARE(logged.size(), size_t(3));
    const Json sent[] = { first, second, third };
    for (size_t i = 0; i < 3; ++i) {
        Json original = logged[i];
        QCOMPARE(original["screenId"], screenId.toStdString());
        QVERIFY(QDateTime::fromString(
            QString::fromStdString(original["receivedAt"].get<std::string>()), Qt::ISODateWithMs)
                    .isValid());
        // The service adds these two members to an event. With them taken out, the text must equal
        // what was sent, member order included.
        original.erase("screenId");
        original.erase("receivedAt");
        QCOMPARE(original.dump(), sent[i].dump());
    }
    // One line per event.
    QCOMPARE(fileBytes(QDir(service.dataDir()).filePath("plays.jsonl")).count('\n'), 3);

    QCOMPARE(service.postJson("/api/screens/heartbeat", { { "kiosk", true } }, token).status, 204);
    // Takes the last entry, since tokenGate sends a heartbeat through the same service.
    const Json beat = service.heartbeats().back();
    QCOMPARE(beat["screenId"], screenId.toStdString());
    QCOMPARE(beat["body"], Json({ { "kiosk", true } }));
}

void TestDevService::controlApiNeedsTheAdminToken()
{
    // request() sends just the headers given, while control() is the call that gets through with
    // the admin token. A wrong value is refused like an absent one.
    QCOMPARE(service.request("GET", "/_dev/requests").status, 403);
    QCOMPARE(
        service.request("GET", "/_dev/requests", {}, { { "X-Krova-Admin", "guess" } }).status, 403);
    QCOMPARE(service.request("POST", "/_dev/shutdown").status, 403);
    // Shows that the refused shutdown had no effect.
    QVERIFY(service.isRunning());
    QCOMPARE(service.control("GET", "/_dev/requests").status, 200);
}

void TestDevService::malformedRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");

    QByteArray manyHeaders = "GET / HTTP/1.1\r\n";
    // Together these lines come to about 1.4 kB, far less than in the row with the large head, so
    // it is their number that is refused and not their size.
    for (int i = 0; i < 150; ++i)
        manyHeaders += "X-" + QByteArray::number(i) + ": v\r\n";
    // About a million levels deep, which would exhaust the stack of a parser that recurses without
    // a limit. At 1 MiB it is well below the length refused in the "body too large" row, so it
    // reaches the JSON parser.
    const QByteArray nested(1 << 20, '[');

    QTest::addRow("garbage") << QByteArray("HELLO\r\n\r\n") << 400;
    QTest::addRow("no version") << QByteArray("GET /\r\n\r\n") << 400;
    QTest::addRow("HTTP/2.0") << QByteArray("GET / HTTP/2.0\r\n\r\n") << 505;
    QTest::addRow("absolute target") << QByteArray("GET http://x/ HTTP/1.1\r\n\r\n") << 400;
    QTest::addRow("header without colon") << QByteArray("GET / HTTP/1.1\r\nBroken\r\n\r\n") << 400;
    QTest::addRow("space before colon") << QByteArray("GET / HTTP/1.1\r\nHost : x\r\n\r\n") << 400;
    QTest::addRow("folded header") << QByteArray("GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n") << 400;
    // The length is passed explicitly, because a conversion from a C string would stop at the zero
    // byte. The - 1 leaves out the terminator of the literal.
    static const char withNul[] = "GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n";
    QTest::addRow("NUL in value") << QByteArray(withNul, sizeof withNul - 1) << 400;
    QTest::addRow("head too large") << "GET / HTTP/1.1\r\nX-Big: " + QByteArray(70'000, 'a')
            + "\r\n\r\n" << 431;
    QTest::addRow("too many headers") << manyHeaders + "\r\n" << 431;
    // Only the head is sent: the announced length is enough for the refusal.
    QTest::addRow("body too large")
        << QByteArray("POST /api/screens/plays HTTP/1.1\r\nContent-Length: 17000000\r\n\r\n")
        << 413;
    QTest::addRow("bad length") << QByteArray(
        "POST /api/screens/pair HTTP/1.1\r\nContent-Length: 12x\r\n\r\n")
                                << 400;
    // With two different lengths it is unclear where the body ends and the next request begins.
    QTest::addRow("two lengths") << QByteArray(
        "POST /api/screens/pair HTTP/1.1\r\nContent-Length: 2\r\n"
        "Content-Length: 3\r\n\r\n{}")
                                 << 400;
    QTest::addRow("chunked") << QByteArray(
        "POST /api/screens/pair HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "2\r\n{}\r\n0\r\n\r\n")
                             << 501;
    QTest::addRow("deeply nested JSON")
        << "POST /api/screens/pair HTTP/1.1\r\nConnection: close\r\nContent-Length: "
            + QByteArray::number(nested.size()) + "\r\n\r\n" + nested
        << 400;
}

void TestDevService::malformedRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);

    const QByteArray response = service.rawExchange(request);
    QCOMPARE(statusOf(response), status);
    // Refusals that come before any routing carry an error body too.
    QVERIFY(bodyOf(response).contains("\"error\""));
    // The service is still there for the next client.
    QCOMPARE(service.get("/api/screens/program", token).status, 200);
}

void TestDevService::keepAliveAndPipelining()
{
    // Two requests in one write; answers come in order on the same connection.
    const QByteArray response = service.rawExchange("GET /api/screens/program HTTP/1.1\r\n"
                                                    "Host: localhost\r\n\r\n"
                                                    "GET /nowhere HTTP/1.1\r\n"
                                                    "Host: localhost\r\n"
                                                    "Connection: close\r\n\r\n");
    // Neither request has a token, so the two are told apart by their status: 401 for a known
    // path, 404 for an unknown one. Only the second asks to close, so the connection must outlast
    // the first answer.
    const qsizetype first = response.indexOf("HTTP/1.1 401 ");
    const qsizetype second = response.indexOf("HTTP/1.1 404 ");
    QVERIFY2(first == 0 && second > first, response.constData());
}

void TestDevService::clockImage()
{
    const auto reply = service.get("/render/clock.png?w=200&h=100", token);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.header("Content-Type"), QByteArray("image/png"));
    // These are the eight bytes of the PNG signature. The length and type of the first chunk
    // follow with four bytes each, which puts its data at byte 16.
    QVERIFY(reply.body.startsWith("\x89PNG\r\n\x1a\n"));
    // Width and height sit in the IHDR chunk, big-endian, at bytes 16 and 20.
    QCOMPARE(qFromBigEndian<quint32>(reply.body.constData() + 16), 200u);
    QCOMPARE(qFromBigEndian<quint32>(reply.body.constData() + 20), 100u);
}

void TestDevService::secretsAreOwnerOnly()
{
    // The rights of group and others. A file passes if none of these bits is set.
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
        | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther
        | QFileDevice::ExeOther;
    const QStringList secrets = { QDir(service.dataDir()).filePath("admin.token"),
        QDir(service.dataDir()).filePath("state.json"),
        QDir(service.dataDir()).filePath("plays.jsonl"), QDir(service.tlsDir()).filePath("ca.key"),
        QDir(service.tlsDir()).filePath("server.key") };
    for (const QString &path : secrets) {
        // Checked first, because a file that does not exist would show none of these bits and pass
        // the next check.
        QVERIFY2(QFile::exists(path), qPrintable(path));
        QVERIFY2((QFile::permissions(path) & others) == 0, qPrintable(path));
    }
    // The file holds the token and nothing else, not even a line end.
    QCOMPARE(fileBytes(QDir(service.dataDir()).filePath("admin.token")), service.adminToken());
}

// Works in a TLS folder of its own, since it deletes keys and certificates that the shared service
// needs.
void TestDevService::caSurvivesServerCertificateRenewal()
{
    QTemporaryDir tls;
    QVERIFY(tls.isValid());
    const QDir dir(tls.path());
    const QStringList initOnly = { "--init-tls-only", "--tls-dir", dir.filePath("fresh") };
    // execute() waits for the process and returns its exit code, or a negative value if it could
    // not start or crashed. With this option the service makes its files and exits.
    QCOMPARE(QProcess::execute(DevService::executable(), initOnly), 0);
    for (const char *name : { "ca.pem", "ca.key", "server.pem", "server.key" })
        QVERIFY2(QFile::exists(dir.filePath(QStringLiteral("fresh/") + name)), name);

    // Declared after the temporary folder and so destroyed before it, which ends the service while
    // its files still exist.
    DevService own(dir.filePath("fresh"));
    const QByteArray ca = fileBytes(own.caFile());
    const QByteArray server = fileBytes(dir.filePath("fresh/server.pem"));

    // A lost server certificate is remade under the same CA.
    QVERIFY(QFile::remove(dir.filePath("fresh/server.pem")));
    QVERIFY2(own.start(), qPrintable(own.errorString()));
    QCOMPARE(fileBytes(own.caFile()), ca);
    QVERIFY(fileBytes(dir.filePath("fresh/server.pem")) != server);
    // A 401 over verified TLS shows that the new server certificate fits the CA.
    QCOMPARE(own.get("/api/screens/program").status, 401);
    QVERIFY(own.stop());

    // Without its key the CA cannot sign: both are made anew, and still verify.
    QVERIFY(QFile::remove(dir.filePath("fresh/ca.key")));
    // The same object is started once more, so its client side has to accept the new CA along with
    // the new certificate.
    QVERIFY2(own.start(), qPrintable(own.errorString()));
    QVERIFY(fileBytes(own.caFile()) != ca);
    QCOMPARE(own.get("/api/screens/program").status, 401);
}

QTEST_GUILESS_MAIN(TestDevService)
#include "tst_dev_service.moc"
