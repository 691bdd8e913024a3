/*
 * Talks to the screen service over HTTP: pairing, program, heartbeat, play reports and media. Each
 * call is a coroutine that builds a request from the service origin and the token in memory, sends
 * it through the shared HttpClient, and turns the answer into a value or an exception. Since the
 * client object can be destroyed while a call is suspended, calls that use their members
 * afterwards first check a guarded pointer to it. Pairing sets the token that isPaired and the
 * authorization header read, and heartbeats and play reports send nothing without it.
 */
#include "api.h"

#include "decode_body.h"
#include "errors.h"
#include "http_client.h"
#include "http_url.h"
#include "json_depth.h"
#include "key_value_store.h"

#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <qcoro/qcorofuture.h>

namespace krova {

namespace {

// Bodies we send keep their member order; answers are only read by key, and a
// sorted object keeps that fast however many members a document has.
using Json = nlohmann::ordered_json;
using Answer = nlohmann::json;

const QByteArray jsonContentType = QByteArrayLiteral("application/json");

std::string utf8(const QString &text)
{
    return text.toStdString();
}

// Gives JSON on one line. Bytes that are not valid UTF-8 become replacement characters; the
// library's default would throw in the middle of building a request.
QByteArray dumpCompact(const Json &json)
{
    return QByteArray::fromStdString(json.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Text member of an answer: empty when absent or null, a type mismatch otherwise.
QString optionalText(const Answer &object, const char *key)
{
    const auto member = object.find(key);
    if (member == object.end() || member->is_null())
        return {};
    if (!member->is_string())
        throw TypeMismatchError(std::string("\"") + key + "\" is not text");
    return QString::fromStdString(member->get<std::string>());
}

// Text is taken as it is and anything else is shown as JSON, so an error of 42 reads as 42 and an
// object as its compact JSON text.
QString errorMessage(const Answer &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump(-1, ' ', false, Answer::error_handler_t::replace));
}

// The program, or why there is none. Runs on a worker: a large program takes
// a while to parse, and the UI thread must go on drawing meanwhile.
struct DecodedProgram
{
    ProgramPtr program;
    // Set when decoding failed, and then the program is null; fetchProgram looks at this first.
    std::exception_ptr failure;
};

// Failures are caught and returned because QtConcurrent passes on only exceptions derived from
// QException; others would arrive as QUnhandledException and lose their type. The arguments are
// taken by value so that the worker has its own.
DecodedProgram decodeProgram(QByteArray contentType, QByteArray body)
{
    try {
        // A maintenance or captive-portal page is no program: taking it for an
        // empty one would blank the screen and empty the video cache.
        const std::string text = decodeBody(contentType, body).toStdString();
        // Text nested too deep gets the same discarded value as text that does not parse, so one
        // check below refuses both.
        const Answer parsed = nestsTooDeep(text)
            ? Answer(Answer::value_t::discarded)
            : Answer::parse(text, nullptr, /*allow_exceptions=*/false);
        if (parsed.is_discarded())
            throw KrovaException("the program is not JSON");
        // Valid JSON that is not an object, such as an empty array, is read as an object without
        // members.
        return { Program::fromJson(parsed.is_object() ? parsed : Answer::object()), {} };
    } catch (...) {
        return { nullptr, std::current_exception() };
    }
}

// Statuses a proxy or gateway gives when the service behind it did not answer properly. postPlays
// reports these as not delivered, while a 500 counts as answered.
bool isGatewayFailure(int status)
{
    return status == 502 || status == 503 || status == 504;
}

// The owner of one request: it ends with the caller's owner or with the
// client, whichever goes first, and with the request.
class RequestOwner
{
public:
    // The link is a child of the client, so it dies with it. It is also the context of the
    // connection, so once it is gone the owner's destruction no longer calls the lambda. With a
    // null owner only the client and the request bound its life.
    RequestOwner(QObject *client, QObject *owner)
        : link(new QObject(client))
    {
        if (owner)
            QObject::connect(
                owner, &QObject::destroyed, link, [link = link.data()] { delete link; });
    }
    // Does nothing if the client or the owner already deleted the link, because the guarded
    // pointer is null by then.
    ~RequestOwner() { delete link.data(); }
    RequestOwner(const RequestOwner &) = delete;
    RequestOwner &operator=(const RequestOwner &) = delete;

    [[nodiscard]] QObject *get() const { return link; }

private:
    QPointer<QObject> link;
};

} // namespace

KrovaApi::KrovaApi(
    KeyValueStore *keyValueStore, TrustConfig trust, HttpClient &client, QObject *parent)
    : QObject(parent)
    , trustConfig(std::move(trust))
    , store(keyValueStore)
    , http(&client)
{ }

KrovaApi::~KrovaApi() = default;

// Turns a destroyed HTTP client into the same kind of error as a lost network, so callers need no
// separate case for it.
HttpClient &KrovaApi::client() const
{
    if (!http)
        throw NetworkError("the HTTP client is gone");
    return *http;
}

KeyValueStore &KrovaApi::openStore()
{
    if (!store)
        throw StoreError("no key-value store is available");
    store->open();
    return *store;
}

void KrovaApi::loadToken()
{
    deviceToken = openStore().text(deviceTokenKey);
}

// If the store fails, the exception reaches the caller but the token is already held, so the
// screen counts as paired for this run.
void KrovaApi::_saveToken(const QString &token)
{
    deviceToken = token;
    openStore().setText(deviceTokenKey, token);
}

void KrovaApi::clearToken()
{
    // Dropped before the store is touched, so the screen is unpaired even when opening the store
    // throws.
    deviceToken.reset();
    KeyValueStore &settings = openStore();
    settings.remove(deviceTokenKey);
    settings.remove(screenNameKey);
}

bool KrovaApi::isPaired() const
{
    // A stored empty text is loaded as a token, so having a value is not enough.
    return deviceToken.has_value() && !deviceToken->isEmpty();
}

QByteArray KrovaApi::tokenTag() const
{
    return isPaired() ? tokenTagOf(*deviceToken) : QByteArray();
}

// The two texts are simply joined, so the path has to begin with a slash.
QUrl KrovaApi::_u(const QString &path) const
{
    return QUrl(trustConfig.serviceOrigin() + path);
}

// Without a token this still gives a header, with nothing after the word Bearer. Callers that must
// not send that check isPaired first.
HttpHeaders KrovaApi::_authHeaders() const
{
    return { { "Authorization", "Bearer " + deviceToken.value_or(QString()).toUtf8() } };
}

QMap<QString, QString> KrovaApi::mediaHeaders(const QUrl &url) const
{
    // An address on another host gets no headers at all, so the device token is not handed to it.
    if (!trustConfig.isServiceOrigin(url))
        return {};
    QMap<QString, QString> headers;
    for (const auto &[name, value] : _authHeaders())
        headers.insert(QString::fromLatin1(name), QString::fromUtf8(value));
    return headers;
}

// Never reports a failure: text that is broken, too deep or not an object gives an empty object. A
// 502 with an HTML page therefore makes pair find no error member and say "Pairing failed (502)".
nlohmann::json KrovaApi::_decode(const QString &text)
{
    const std::string utf8Text = text.toStdString();
    if (nestsTooDeep(utf8Text))
        return Answer::object();
    Answer parsed = Answer::parse(utf8Text, nullptr, /*allow_exceptions=*/false);
    return parsed.is_object() ? parsed : Answer::object();
}

QCoro::Task<HttpAnswer> KrovaApi::postJson(const QString &path, const Json &body, QObject *owner)
{
    HttpClient::Request request;
    request.method = "POST";
    request.url = _u(path);
    // The credential travels apart from the ordinary headers, together with the origin it belongs
    // to. It is read when the request is built, so a token cleared later does not change a request
    // under way.
    request.credential = _authHeaders();
    request.credentialOrigin = QUrl(trustConfig.serviceOrigin());
    request.headers = { { "Content-Type", jsonContentType } };
    request.body = dumpCompact(body);
    // A local of the coroutine, so it lives until the answer is in or the call fails, and takes
    // the request's owner object with it.
    const RequestOwner ends(this, owner);
    request.owner = ends.get();
    co_return co_await client().send(std::move(request));
}

QCoro::Task<HttpAnswer> KrovaApi::getAuthorized(
    QUrl url, std::chrono::milliseconds deadline, QObject *owner, qint64 maxBytes)
{
    HttpClient::Request request;
    request.url = std::move(url);
    request.maxBytes = maxBytes;
    request.credential = _authHeaders();
    request.credentialOrigin = QUrl(trustConfig.serviceOrigin());
    request.deadline = deadline;
    const RequestOwner ends(this, owner);
    request.owner = ends.get();
    co_return co_await client().send(std::move(request));
}

// Sends no credential, since this is the call that obtains one. The code is tidied first: " ab12 "
// is sent as "AB12".
QCoro::Task<PairResult> KrovaApi::pair(QString code)
{
    QPointer<KrovaApi> self(this);
    HttpClient::Request request;
    request.method = "POST";
    request.url = _u(QStringLiteral("/api/screens/pair"));
    request.headers = { { "Content-Type", jsonContentType } };
    Json body = Json::object();
    body["pairingCode"] = utf8(code.trimmed().toUpper());
    request.body = dumpCompact(body);
    request.owner = this;

    const HttpAnswer answer = co_await client().send(std::move(request));
    // From here on members are used, so the call must not go on if the object was destroyed during
    // the wait.
    if (!self)
        throw NetworkError("the client is gone");
    const Answer decoded = _decode(decodeBody(answer.contentType, answer.body));

    if (answer.status != 200) {
        const auto error = decoded.find("error");
        if (error != decoded.end() && !error->is_null())
            throw KrovaException(utf8(errorMessage(*error)));
        throw KrovaException("Pairing failed (" + std::to_string(answer.status) + ")");
    }

    const auto token = decoded.find("deviceToken");
    // Checked before anything is saved, so an answer without a usable token leaves the present
    // pairing as it was.
    if (token == decoded.end() || !token->is_string())
        throw TypeMismatchError("\"deviceToken\" is not text");
    _saveToken(QString::fromStdString(token->get<std::string>()));
    openStore().setText(screenNameKey, optionalText(decoded, "name"));
    co_return PairResult { optionalText(decoded, "screenId"), optionalText(decoded, "name") };
}

QCoro::Task<ProgramPtr> KrovaApi::fetchProgram(QObject *owner)
{
    QPointer<KrovaApi> self(this);
    try {
        HttpAnswer answer;
        try {
            // The smaller of the program's own limit and the client's general limit applies. The
            // inner handler turns exceeding it into ProgramTooLargeError, which the outer one then
            // logs.
            answer = co_await getAuthorized(_u(QStringLiteral("/api/screens/program")), {}, owner,
                std::min(ProgramLimits::maxBytes, client().limits().answerBytes));
        } catch (const AnswerTooLargeError &) {
            throw ProgramTooLargeError("the program is too large: more than "
                + std::to_string(ProgramLimits::maxBytes) + " bytes");
        }
        if (!self)
            throw NetworkError("the client is gone");
        // Tested before the general case, so that a rejected token stays distinguishable from
        // other failed statuses.
        if (answer.status == 401)
            throw UnauthorizedException();
        if (answer.status != 200)
            throw KrovaException("program " + std::to_string(answer.status));
        DecodedProgram decoded
            = co_await QtConcurrent::run(decodeProgram, answer.contentType, answer.body);
        // Parsing on the worker was a second suspension, so the object has to be checked again.
        if (!self)
            throw NetworkError("the client is gone");
        if (decoded.failure)
            std::rethrow_exception(decoded.failure);
        co_return std::move(decoded.program);
    } catch (const ProgramTooLargeError &error) {
        // The object may be gone by now; the error is passed on either way.
        if (self)
            self->reportRefusedProgram(error);
        throw;
    }
}

void KrovaApi::reportRefusedProgram(const ProgramTooLargeError &error)
{
    // Every poll would refuse it again: one line an hour is enough to be seen.
    if (sinceRefusalLine.isValid() && !sinceRefusalLine.hasExpired(60 * 60 * 1000))
        return;
    sinceRefusalLine.start();
    qWarning(
        "The program was refused and the last one goes on playing: %s.", error.message().c_str());
}

QCoro::Task<> KrovaApi::heartbeat(std::optional<bool> kiosk, QObject *owner)
{
    if (!isPaired())
        co_return;
    Json body = Json::object();
    // An unknown kiosk state is left out of the body rather than sent as false.
    if (kiosk)
        body["kiosk"] = *kiosk;
    const HttpAnswer answer
        = co_await postJson(QStringLiteral("/api/screens/heartbeat"), body, owner);
    // A 401 is the only status that matters here; the others are ignored, and the next heartbeat
    // simply tries again.
    if (answer.status == 401)
        throw UnauthorizedException();
}

// The result says whether the batch is dealt with, and no failure of sending leaves as an
// exception. Nothing to send, or no token, counts as done. So does any answer that is not a
// gateway failure, such as 400 or 500; 503 and a lost connection give false.
QCoro::Task<bool> KrovaApi::postPlays(QList<PlayEvent> events)
{
    if (!isPaired() || events.isEmpty())
        co_return true;
    try {
        Json batch = Json::array();
        for (const PlayEvent &event : events)
            batch.push_back(event.toJson());
        Json body = Json::object();
        body["events"] = std::move(batch);
        const HttpAnswer answer = co_await postJson(QStringLiteral("/api/screens/plays"), body);
        co_return !isGatewayFailure(answer.status);
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<QUrl> KrovaApi::resolveMedia(QUrl url, QObject *owner)
{
    QPointer<KrovaApi> self(this);
    HttpClient::Request request;
    request.url = std::move(url);
    request.credential = _authHeaders();
    request.credentialOrigin = QUrl(trustConfig.serviceOrigin());
    // Only the head is waited for, and a video that cannot start must not hold the screen.
    request.deadline = std::chrono::seconds(15);
    const RequestOwner ends(this, owner);
    request.owner = ends.get();
    // GET, not HEAD: presigned addresses are often signed for one method.
    // Dropping the stream after its head cancels the body.
    const std::unique_ptr<HttpStream> head = co_await client().stream(std::move(request));
    if (!self)
        throw NetworkError("the client is gone");
    // Accepts the whole 2xx range, so a 206 passes here, whereas fetchBytes takes only 200. A 401
    // is reported as a plain "media 401".
    if (head->status() < 200 || head->status() > 299)
        throw KrovaException("media " + std::to_string(head->status()));
    co_return head->url();
}

QCoro::Task<QByteArray> KrovaApi::fetchBytes(QString url, QObject *owner)
{
    QPointer<KrovaApi> self(this);
    // Strict parsing does not repair a malformed address as the default mode would. Such an
    // address is refused below, before any request is made.
    const QUrl address(url, QUrl::StrictMode);
    if (!isHttpUrl(address))
        throw KrovaException("invalid media address");
    const HttpAnswer answer = co_await getAuthorized(address, client().limits().media, owner);
    if (!self)
        throw NetworkError("the client is gone");
    if (answer.status == 401)
        throw UnauthorizedException();
    // Keeps the number with the error, so a caller can tell a 404 from a 500 without reading the
    // message.
    if (answer.status != 200)
        throw MediaStatusError(answer.status);
    co_return answer.body;
}

} // namespace krova
