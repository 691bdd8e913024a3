#include "http_client.h"

#include "errors.h"
#include "header_line.h"
#include "http_url.h"

#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <array>
#include <coroutine>

namespace krova {

// Ends a reply that runs out of time, holds more than `maxBytes` (when above
// zero), or whose owner has gone. A child of the reply, so it goes with it; it
// never aborts from inside the reply's own signals.
class ReplyGuard final : public QObject
{
public:
    enum class Clock
    {
        Deadline, // runs once, whatever arrives
        Stall // starts again whenever bytes arrive
    };

    ReplyGuard(QNetworkReply *reply, Clock clock, std::chrono::milliseconds limit, qint64 maxBytes,
        QObject *owner)
        : QObject(reply)
    {
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        connect(&timer, &QTimer::timeout, this, [this, reply] { end(reply, true); });
        connect(reply, &QNetworkReply::finished, &timer, &QTimer::stop);
        if (clock == Clock::Stall) {
            const auto moved = [this, limit] { timer.start(limit); };
            connect(reply, &QNetworkReply::metaDataChanged, this, moved);
            connect(reply, &QNetworkReply::downloadProgress, this, moved);
        }
        if (maxBytes > 0) {
            // Nobody reads a whole answer before it ends: what is available is all that came.
            connect(reply, &QNetworkReply::readyRead, this, [this, reply, maxBytes] {
                if (oversized || reply->bytesAvailable() <= maxBytes)
                    return;
                oversized = true;
                QMetaObject::invokeMethod(
                    this, [reply] { reply->abort(); }, Qt::QueuedConnection);
            });
        }
        if (owner)
            connect(owner, &QObject::destroyed, this, [this, reply] { end(reply, false); });
        timer.start(std::max(limit, std::chrono::milliseconds(0)));
    }

    [[nodiscard]] bool timedOut() const { return expired; }
    [[nodiscard]] bool tooLarge() const { return oversized; }

private:
    void end(QNetworkReply *reply, bool byTimer)
    {
        if (reply->isFinished())
            return;
        expired = byTimer;
        reply->abort();
    }

    QTimer timer;
    bool expired = false;
    bool oversized = false;
};

namespace {

constexpr int maxRedirects = 10;
// Bounds what Qt buffers ahead of a stream's reader.
constexpr qint64 streamBufferBytes = 1024 * 1024;

// Deletes the reply once the coroutine is done with it (never inside its own
// signals); a reply the client's network manager took with it is left alone.
class OwnedReply
{
public:
    explicit OwnedReply(QNetworkReply *reply)
        : pointer(reply)
    { }
    ~OwnedReply()
    {
        if (pointer)
            pointer->deleteLater();
    }
    OwnedReply(const OwnedReply &) = delete;
    OwnedReply &operator=(const OwnedReply &) = delete;

    [[nodiscard]] QNetworkReply *get() const { return pointer; }
    QNetworkReply *operator->() const { return pointer; }
    explicit operator bool() const { return !pointer.isNull(); }
    QNetworkReply *release() { return std::exchange(pointer, nullptr); }

private:
    QPointer<QNetworkReply> pointer;
};

// Resumes the waiting coroutine at the reply's next step: its end only, or
// also its head and each arrival of bytes. Also resumes when the reply is
// destroyed, so that no coroutine stays suspended for ever.
class ReplyEvent
{
public:
    enum class Wait
    {
        Finished,
        Progress
    };

    ReplyEvent(QNetworkReply *reply, Wait wait)
        : reply(reply)
        , wait(wait)
    { }
    bool await_ready() const noexcept { return reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> waiter)
    {
        // The awaiter lives in the suspended frame, so `this` outlives the connections.
        const auto resume = [this, waiter] {
            for (const QMetaObject::Connection &connection : connections)
                QObject::disconnect(connection);
            waiter.resume();
        };
        connections[0] = QObject::connect(reply, &QNetworkReply::finished, resume);
        connections[1] = QObject::connect(reply, &QObject::destroyed, resume);
        if (wait == Wait::Progress) {
            connections[2] = QObject::connect(reply, &QNetworkReply::metaDataChanged, resume);
            connections[3] = QObject::connect(reply, &QNetworkReply::readyRead, resume);
        }
    }
    void await_resume() const noexcept { }

private:
    QNetworkReply *reply;
    Wait wait;
    std::array<QMetaObject::Connection, 4> connections;
};

// "bytes first-last/total" or "bytes first-last/*"; none for anything else.
std::optional<HttpStream::Range> parseContentRange(const QByteArray &value)
{
    const QByteArray text = value.trimmed();
    if (!text.startsWith("bytes "))
        return std::nullopt;
    const QList<QByteArray> spanAndTotal = text.mid(6).trimmed().split('/');
    if (spanAndTotal.size() != 2)
        return std::nullopt;
    const QList<QByteArray> span = spanAndTotal[0].split('-');
    bool firstOk = false;
    bool lastOk = false;
    HttpStream::Range range;
    if (span.size() != 2)
        return std::nullopt;
    range.first = span[0].toLongLong(&firstOk);
    range.last = span[1].toLongLong(&lastOk);
    if (!firstOk || !lastOk || range.first < 0 || range.last < range.first)
        return std::nullopt;
    if (spanAndTotal[1] != "*") {
        bool totalOk = false;
        range.total = spanAndTotal[1].toLongLong(&totalOk);
        if (!totalOk || *range.total <= range.last)
            return std::nullopt;
    }
    return range;
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<int> statusOf(const QNetworkReply &reply)
{
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? std::optional(status.toInt()) : std::nullopt;
}

// The answer's transfer failed (the connection closed before the body was
// whole, say), as opposed to an answer whose status is an error: a body cut
// short must not pass for the whole of it.
bool isTransferFailure(QNetworkReply::NetworkError error)
{
    // Qt reports error statuses as content, protocol (400) and server errors.
    return error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
}

// A header as the service sent it (a credential, say) must not break the
// request it goes into.
void checkHeaders(const HttpClient::Request &request)
{
    for (const HttpHeaders *headers : { &request.headers, &request.credential }) {
        for (const auto &[name, value] : *headers) {
            if (name.isEmpty() || breaksHeaderLine(name) || name.contains(':')
                || breaksHeaderLine(value))
                throw NetworkError("refused to send a header that would break the request");
        }
    }
}

// The addresses one request goes to: its own, then where each redirect leads,
// when the policy lets it be followed.
class RedirectTrail
{
public:
    explicit RedirectTrail(QUrl first)
        : current(std::move(first))
    {
        if (!isHttpUrl(current))
            throw NetworkError("refused to fetch an address that is not http or https");
    }

    [[nodiscard]] const QUrl &url() const { return current; }

    // Whether the answer with `status` and `location` leads on; url() is then
    // where. Throws NetworkError past maxRedirects and where the policy refuses.
    bool follow(int status, const QByteArray &location)
    {
        if (!isRedirect(status) || location.isEmpty())
            return false;
        if (hops == maxRedirects)
            throw NetworkError("too many redirects");
        ++hops;
        const QUrl next = current.resolved(QUrl::fromEncoded(location));
        if (!isHttpUrl(next))
            throw NetworkError("refused a redirect to an address that is not http or https");
        if (current.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https"))
            throw NetworkError("refused a redirect from https to " + next.scheme().toStdString());
        current = next;
        return true;
    }

private:
    QUrl current;
    int hops = 0;
};

} // namespace

HttpClient::HttpClient(
    const QSslConfiguration &tlsConfiguration, HttpLimits httpLimits, QObject *parent)
    : QObject(parent)
    , tls(tlsConfiguration)
    , bounds(httpLimits)
    , network(new QNetworkAccessManager(this))
    , downloads(new QNetworkAccessManager(this))
{
    for (QNetworkAccessManager *manager : { network, downloads }) {
        manager->setCookieJar(new NoCookieJar(manager));
        manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        manager->setStrictTransportSecurityEnabled(false);
    }
}

void HttpClient::setProxies(const ProxySettings &proxies)
{
    for (QNetworkAccessManager *manager : { network, downloads })
        manager->setProxyFactory(new EnvironmentProxyFactory(proxies));
}

// A request still waiting ends now, with a failure, rather than leaving its
// coroutine suspended for ever once the replies go with the network managers.
HttpClient::~HttpClient()
{
    abortAll();
}

void HttpClient::abortAll()
{
    closing = true;
    QList<QPointer<QNetworkReply>> running;
    for (QNetworkAccessManager *manager : { network, downloads }) {
        for (QNetworkReply *reply :
            manager->findChildren<QNetworkReply *>(Qt::FindDirectChildrenOnly))
            running.append(reply);
    }
    for (const QPointer<QNetworkReply> &reply : std::as_const(running)) {
        if (reply)
            reply->abort();
    }
}

QNetworkReply *HttpClient::start(
    QNetworkAccessManager &manager, const Request &request, const QUrl &url)
{
    if (closing)
        throw NetworkError("the HTTP client is gone");
    QNetworkRequest outgoing(url);
    outgoing.setSslConfiguration(tls);
    for (const auto &[name, value] : request.headers)
        outgoing.setRawHeader(name, value);
    if (sameOrigin(url, request.credentialOrigin)) {
        for (const auto &[name, value] : request.credential)
            outgoing.setRawHeader(name, value);
    }
    return request.method == "GET"
        ? manager.get(outgoing)
        : manager.sendCustomRequest(outgoing, request.method, request.body);
}

QCoro::Task<HttpAnswer> HttpClient::send(Request request)
{
    const QPointer<HttpClient> self(this);
    const QPointer<QObject> owner(request.owner);
    const bool owned = request.owner != nullptr;
    const QDeadlineTimer deadline(
        request.deadline > std::chrono::milliseconds(0) ? request.deadline : bounds.answer);
    checkHeaders(request);
    for (RedirectTrail trail(request.url);;) {
        OwnedReply reply(start(*network, request, trail.url()));
        const ReplyGuard *guard = new ReplyGuard(reply.get(), ReplyGuard::Clock::Deadline,
            std::chrono::ceil<std::chrono::milliseconds>(deadline.remainingTimeAsDuration()),
            request.maxBytes > 0 ? request.maxBytes : bounds.answerBytes, request.owner);
        co_await ReplyEvent(reply.get(), ReplyEvent::Wait::Finished);
        if (!self || closing || !reply)
            throw NetworkError("the HTTP client is gone");
        if (owned && !owner)
            throw NetworkError("the request was abandoned");
        if (guard->timedOut())
            throw NetworkError("the request timed out");
        if (guard->tooLarge())
            throw AnswerTooLargeError("the answer is too large");

        const std::optional<int> status = statusOf(*reply.get());
        if (!status || isTransferFailure(reply->error()))
            throw NetworkError(reply->errorString().toStdString());
        // Qt may end a 2xx answer with an error of its own (a body that
        // inflates without bound stops as UnknownContentError): what was read
        // is not the body.
        if (*status >= 200 && *status < 300 && reply->error() != QNetworkReply::NoError)
            throw NetworkError(reply->errorString().toStdString());

        HttpAnswer answer { *status, reply->rawHeader("Content-Type"), reply->readAll() };
        if (request.method != "GET" || !trail.follow(answer.status, reply->rawHeader("Location")))
            co_return answer;
    }
}

QCoro::Task<std::unique_ptr<HttpStream>> HttpClient::stream(Request request)
{
    const QPointer<HttpClient> self(this);
    request.method = "GET";
    request.body.clear();
    // The length test counts the bytes as sent; decompression would change them.
    request.headers.emplaceBack("Accept-Encoding", "identity");
    checkHeaders(request);
    for (RedirectTrail trail(request.url);;) {
        OwnedReply reply(start(*downloads, request, trail.url()));
        reply->setReadBufferSize(streamBufferBytes);
        const std::chrono::milliseconds stall
            = request.deadline > std::chrono::milliseconds(0) ? request.deadline : bounds.stall;
        const ReplyGuard *guard
            = new ReplyGuard(reply.get(), ReplyGuard::Clock::Stall, stall, 0, request.owner);
        while (reply && !reply->isFinished() && !statusOf(*reply.get()))
            co_await ReplyEvent(reply.get(), ReplyEvent::Wait::Progress);
        if (!self || closing || !reply)
            throw NetworkError("the HTTP client is gone");
        if (guard->timedOut())
            throw NetworkError("the download timed out");
        const std::optional<int> status = statusOf(*reply.get());
        if (!status)
            throw NetworkError(reply->errorString().toStdString());

        if (!trail.follow(*status, reply->rawHeader("Location")))
            co_return std::unique_ptr<HttpStream>(new HttpStream(reply.release(), guard, *status));
    }
}

HttpStream::HttpStream(QNetworkReply *reply, const ReplyGuard *guard, int status)
    : reply(reply)
    , guard(guard)
    , code(status)
    , address(reply->url())
    , type(reply->rawHeader("Content-Type"))
{
    const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
    if (declared.isValid())
        length = declared.toLongLong();
    if (reply->hasRawHeader("Content-Range"))
        range = parseContentRange(reply->rawHeader("Content-Range"))
                    .value_or(Range { 0, 0, std::nullopt });
}

// Deleting an unfinished reply cancels its transfer. (abort() would do it at
// once, but not from inside the reply's own signals, where a reader resumes
// and Qt would then report its error twice.)
HttpStream::~HttpStream()
{
    if (reply)
        reply->deleteLater();
}

QCoro::Task<QByteArray> HttpStream::read(qint64 maxBytes)
{
    while (true) {
        if (!reply)
            throw NetworkError("the HTTP client is gone");
        if (reply->bytesAvailable() > 0)
            co_return reply->read(maxBytes);
        if (reply->isFinished())
            break;
        co_await ReplyEvent(reply.get(), ReplyEvent::Wait::Progress);
    }
    if (guard->timedOut())
        throw NetworkError("the download stalled and timed out");
    if (reply->error() != QNetworkReply::NoError)
        throw NetworkError(reply->errorString().toStdString());
    co_return QByteArray();
}

} // namespace krova
