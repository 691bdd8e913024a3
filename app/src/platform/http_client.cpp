#include "http_client.h"

#include "errors.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <memory>
#include <qcoro/qcoronetworkreply.h>

namespace krova {

namespace {

constexpr int maxRedirects = 10;

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

HttpClient::HttpClient(const QSslConfiguration &tlsConfiguration, QObject *parent)
    : QObject(parent)
    , tls(tlsConfiguration)
    , network(new QNetworkAccessManager(this))
{
    network->setCookieJar(new NoCookieJar(network));
    network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    network->setStrictTransportSecurityEnabled(false);
}

// A request still waiting ends now, with a failure, rather than leaving its
// coroutine suspended for ever once the replies go with the network manager.
HttpClient::~HttpClient()
{
    const auto waiting = inFlight;
    for (const QPointer<QNetworkReply> &reply : waiting) {
        if (reply)
            reply->abort();
    }
}

QCoro::Task<HttpAnswer> HttpClient::send(Request request)
{
    QPointer<HttpClient> self(this);
    QUrl url = request.url;
    for (int hop = 0;; ++hop) {
        QNetworkRequest outgoing(url);
        outgoing.setSslConfiguration(tls);
        for (const auto &[name, value] : request.headers)
            outgoing.setRawHeader(name, value);
        if (sameOrigin(url, request.credentialOrigin)) {
            for (const auto &[name, value] : request.credential)
                outgoing.setRawHeader(name, value);
        }

        std::unique_ptr<QNetworkReply, DeleteLater> reply(request.method == "GET"
                ? network->get(outgoing)
                : network->sendCustomRequest(outgoing, request.method, request.body));
        const QPointer<QNetworkReply> tracked(reply.get());
        inFlight.append(tracked);
        co_await reply.get();
        if (!self)
            throw NetworkError("the request was abandoned");
        inFlight.removeAll(tracked);
        if (reply->error() == QNetworkReply::OperationCanceledError)
            throw NetworkError("the request was abandoned");

        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            throw NetworkError(reply->errorString().toStdString());

        HttpAnswer answer { status.toInt(), reply->rawHeader("Content-Type"), reply->readAll() };
        const QByteArray location = reply->rawHeader("Location");
        if (request.method != "GET" || !isRedirect(answer.status) || location.isEmpty())
            co_return answer;
        if (hop == maxRedirects)
            throw NetworkError("too many redirects");
        const QUrl next = url.resolved(QUrl::fromEncoded(location));
        if (url.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https"))
            throw NetworkError("refused a redirect from https to " + next.scheme().toStdString());
        url = next;
    }
}

} // namespace krova
