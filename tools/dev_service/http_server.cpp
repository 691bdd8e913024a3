/*
 * Turns incoming TLS connections into HttpConnection objects that share one handler and one set of
 * limits. A signal from the TLS server leads to acceptPending, which counts a connection up when
 * it opens it and down when that connection reports finished.
 */
#include "http_server.h"

#include <QSslSocket>

namespace krova::devsvc {

namespace {
// Enough for a player, its video component and a few tests at once.
constexpr int maxConnections = 256;
constexpr int handshakeTimeoutMs = 10'000;
} // namespace

HttpServer::HttpServer(
    const QSslConfiguration &tls, HttpConnection::Handler handler, QObject *parent)
    : QObject(parent)
    , handler(std::move(handler))
{
    server.setSslConfiguration(tls);
    server.setHandshakeTimeout(handshakeTimeoutMs);
    connect(&server, &QSslServer::pendingConnectionAvailable, this, &HttpServer::acceptPending);
}

bool HttpServer::listen(const QHostAddress &address, quint16 port)
{
    return server.listen(address, port);
}

void HttpServer::acceptPending()
{
    while (server.hasPendingConnections()) {
        auto *socket = qobject_cast<QSslSocket *>(server.nextPendingConnection());
        if (!socket)
            continue;
        // Over the limit the socket is dropped without an HTTP answer.
        if (openConnections >= maxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++openConnections;
        auto *connection = new HttpConnection(socket, handler, limits, this);
        connect(connection, &HttpConnection::finished, this, [this, connection] {
            // The connection is still emitting this signal, so its deletion waits for the event
            // loop.
            --openConnections;
            connection->deleteLater();
        });
    }
}

} // namespace krova::devsvc
