#pragma once

#include "tls_identity.h"

#include <QHostAddress>
#include <QImage>
#include <QObject>
#include <QString>
#include <QThread>
#include <chrono>
#include <functional>
#include <optional>

namespace krova {

class StatusConnections;

// Where and how the status endpoint listens.
struct StatusServerSettings
{
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 0;
    // Every request must carry it as a bearer token; empty: none asked.
    QByteArray secret;
    // Set: TLS on every connection.
    std::optional<TlsIdentity> tls;
};

// What the endpoint serves, asked on the UI thread. `status` and `metrics`
// take what they need of the player's state and return the work that renders
// the page, which runs on the server's thread; `screenshot` grabs the window.
struct StatusPages
{
    using Render = std::function<QByteArray()>;
    std::function<Render()> status;
    std::function<Render()> metrics;
    std::function<QImage()> screenshot;
};

// The status endpoint: GET /status, /metrics and /screenshot.png over HTTP/1.1,
// one request per connection. Listening, TLS, reading and answering run on a
// thread of its own, so that no client can hold the UI thread; the UI thread
// only takes a snapshot when a request asks for one. Limits: the request's
// head within 8 KiB and `headDeadline`, the whole exchange within
// `exchangeDeadline`, at most `maxConnections` at a time, and a peer that
// failed the secret too often is cut off for a while. Owned on the UI thread;
// destroying it stops the thread and closes every connection.
class StatusServer : public QObject
{
    Q_OBJECT
public:
    static constexpr int maxConnections = 16;
    static constexpr std::chrono::seconds headDeadline { 5 };
    static constexpr std::chrono::seconds exchangeDeadline { 30 };
    static constexpr std::chrono::seconds screenshotInterval { 5 };
    static constexpr int screenshotWidth = 1280;

    StatusServer(StatusServerSettings settings, StatusPages pages, QObject *parent = nullptr);
    ~StatusServer() override;

    // Starts listening; false, with `problem` set, when it cannot.
    bool start(QString *problem);
    // The port listened on, once started.
    [[nodiscard]] quint16 port() const { return listeningPort; }

private:
    friend class StatusConnections;

    StatusPages pages;
    QThread thread;
    StatusConnections *connections = nullptr;
    quint16 listeningPort = 0;
};

} // namespace krova
