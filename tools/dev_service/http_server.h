#pragma once

#include "http_connection.h"

#include <QHostAddress>
#include <QObject>
#include <QSslConfiguration>
#include <QSslServer>

namespace krova::devsvc {

// Accepts TLS connections and gives each an HttpConnection that calls the
// handler for every request. Owns its connections; everything runs on the
// thread of the event loop.
class HttpServer : public QObject
{
    Q_OBJECT

public:
    HttpServer(
        const QSslConfiguration &tls, HttpConnection::Handler handler, QObject *parent = nullptr);

    bool listen(const QHostAddress &address, quint16 port);
    [[nodiscard]] quint16 serverPort() const { return server.serverPort(); }
    [[nodiscard]] QString errorString() const { return server.errorString(); }

private:
    void acceptPending();

    QSslServer server;
    HttpConnection::Handler handler;
    HttpLimits limits;
    int openConnections = 0;
};

} // namespace krova::devsvc
