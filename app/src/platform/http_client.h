#pragma once

#include "proxy_settings.h"
#include "trust_config.h"

#include <QByteArray>
#include <QList>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <utility>

class QNetworkAccessManager;

namespace krova {

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

struct HttpAnswer
{
    int status = 0;
    QByteArray contentType;
    QByteArray body;
};

// How long a request may take, and how much of a whole answer is read into
// memory, before it is given up.
struct HttpLimits
{
    // Whole-answer requests to the service: from the first connection attempt
    // to the last byte of the answer, redirects included.
    std::chrono::milliseconds answer = std::chrono::seconds(30);
    // Whole-answer media requests (still and rendered images), which may be
    // larger than anything the service sends.
    std::chrono::milliseconds media = std::chrono::seconds(120);
    // Streamed downloads: the longest time without a byte, connecting and
    // waiting for the head included. A download may take as long as it keeps moving.
    std::chrono::milliseconds stall = std::chrono::seconds(60);
    // Whole answers: programs and still images are far smaller.
    qint64 answerBytes = 64 * 1024 * 1024;
};

// Accepts no cookies and offers none: the player keeps no cookies.
class NoCookieJar final : public QNetworkCookieJar
{
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl &) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie> &, const QUrl &) override { return false; }
};

class HttpStream;
class ReplyGuard;

// The player's one HTTP policy, for every request it makes. Redirects of GET
// requests are followed here rather than by Qt: `credential` headers go to
// every hop whose origin is `credentialOrigin` and to no other, only http and
// https addresses are fetched, and https never falls back to http. No cookies
// are kept. Every request has a deadline (HttpLimits) and ends when its
// owner goes; requests still running when the client goes end with a failure.
// Failures without an HTTP answer (connection, TLS, time-out, refused
// redirect, abandoned request) are thrown as NetworkError. UI thread.
class HttpClient : public QObject
{
    Q_OBJECT
public:
    explicit HttpClient(
        const QSslConfiguration &tls, HttpLimits limits = {}, QObject *parent = nullptr);
    ~HttpClient() override;

    // Every later request goes through the proxy `proxies` chooses for its
    // address, or directly. Without this call, requests go directly.
    void setProxies(const ProxySettings &proxies);

    struct Request
    {
        QByteArray method = "GET";
        QUrl url;
        HttpHeaders headers;
        QByteArray body;
        HttpHeaders credential;
        QUrl credentialOrigin;
        // For send(): the time for the whole answer; zero takes limits().answer.
        std::chrono::milliseconds deadline {};
        // For send(): the most of the answer read into memory; zero takes
        // limits().answerBytes.
        qint64 maxBytes = 0;
        // The request is aborted when this object is destroyed.
        QObject *owner = nullptr;
    };

    // Performs the request and reads the whole answer into memory; an answer
    // larger than the request's maxBytes fails with AnswerTooLargeError.
    QCoro::Task<HttpAnswer> send(Request request);
    // A GET whose body is read piece by piece: yields once the status and
    // headers of the last hop are known. Asks for the body as sent (no
    // compression), so that its length can be checked against Content-Length.
    // Ends, with a failure, after limits().stall without progress, or after
    // `deadline` when one is set. `method` and `body` are not used.
    QCoro::Task<std::unique_ptr<HttpStream>> stream(Request request);

    [[nodiscard]] const QSslConfiguration &tlsConfiguration() const { return tls; }
    [[nodiscard]] const HttpLimits &limits() const { return bounds; }

private:
    // Throws NetworkError once the client is closing.
    QNetworkReply *start(QNetworkAccessManager &manager, const Request &request, const QUrl &url);
    void abortAll();

    QSslConfiguration tls;
    HttpLimits bounds;
    QNetworkAccessManager *network;
    // Downloads use their own connections, so that long transfers never hold
    // up a heartbeat or a program poll behind the per-host connection limit.
    QNetworkAccessManager *downloads;
    bool closing = false;
};

// The answer of HttpClient::stream(): status and headers, and the body still
// arriving. Destroying it cancels a transfer that has not ended. Fails reads
// once the client is gone. UI thread.
class HttpStream
{
public:
    ~HttpStream();
    HttpStream(const HttpStream &) = delete;
    HttpStream &operator=(const HttpStream &) = delete;

    [[nodiscard]] int status() const { return code; }
    // The address that answered: the request's, or where its redirects led.
    [[nodiscard]] const QUrl &url() const { return address; }
    // The Content-Length the answer declared, if any.
    [[nodiscard]] std::optional<qint64> declaredLength() const { return length; }
    // The size of the whole resource and the span of it that this answer
    // holds, when it sent a Content-Range; `total` is none for "*" and for a
    // range that cannot be read.
    struct Range
    {
        qint64 first = 0;
        qint64 last = 0;
        std::optional<qint64> total;
    };
    [[nodiscard]] const std::optional<Range> &contentRange() const { return range; }
    // The Content-Type as sent, empty when none was.
    [[nodiscard]] const QByteArray &contentType() const { return type; }

    // The next piece of the body, at most `maxBytes`; empty once the body has
    // ended whole. Throws NetworkError when the transfer fails, stalls or the
    // client goes.
    QCoro::Task<QByteArray> read(qint64 maxBytes);

private:
    friend class HttpClient;
    HttpStream(QNetworkReply *reply, const ReplyGuard *guard, int status);

    QPointer<QNetworkReply> reply;
    const ReplyGuard *guard; // a child of the reply: valid while `reply` is
    int code;
    QUrl address;
    std::optional<qint64> length;
    std::optional<Range> range;
    QByteArray type;
};

} // namespace krova
