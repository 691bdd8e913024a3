#pragma once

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

// Accepts no cookies and offers none: the player keeps no cookies.
class NoCookieJar final : public QNetworkCookieJar
{
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl &) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie> &, const QUrl &) override { return false; }
};

// For replies and clients: a coroutine resumes inside their signals, where
// deleting them at once is unsafe.
struct DeleteLater
{
    void operator()(QObject *object) const { object->deleteLater(); }
};

// Performs one request and reads the whole answer. Redirects of GET requests
// are followed here rather than by Qt, so that the bearer credential goes only
// to its own origin: `credential` headers are added to every hop whose origin is
// `credentialOrigin` and to no other. Keeps no cookies. Throws NetworkError when
// no HTTP answer arrives.
class HttpClient : public QObject
{
    Q_OBJECT
public:
    HttpClient(const QSslConfiguration &tls, QObject *parent = nullptr);
    ~HttpClient() override;

    struct Request
    {
        QByteArray method = "GET";
        QUrl url;
        HttpHeaders headers;
        QByteArray body;
        HttpHeaders credential;
        QUrl credentialOrigin;
    };

    QCoro::Task<HttpAnswer> send(Request request);

    [[nodiscard]] const QSslConfiguration &tlsConfiguration() const { return tls; }

private:
    QSslConfiguration tls;
    QNetworkAccessManager *network;
    QList<QPointer<QNetworkReply>> inFlight;
};

} // namespace krova
