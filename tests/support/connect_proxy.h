/*
 * Accepts loopback connections and collects each client's bytes until the blank line that ends the
 * request head. The first line of that head is recorded, then it decides the path: CONNECT turns
 * the client into a tunnel to a local port, while other requests get one canned answer and a
 * close. Signal handlers do all the work, so the thread that owns the object must run its event
 * loop for anything to be served.
 */
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>

namespace krova::test {

// An HTTP proxy on loopback that serves CONNECT tunnels to this machine only,
// answers every plain request itself with `page`, and records the first line
// of every request and what went through its tunnels.
class ConnectProxy
{
public:
    explicit ConnectProxy(QByteArray page = {})
        : page(std::move(page))
    {
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            // One newConnection signal may stand for several waiting clients, so the queue is
            // emptied each time.
            while (QTcpSocket *client = server.nextPendingConnection())
                serve(client);
        });
    }
    [[nodiscard]] QString address() const
    {
        return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
    }

    QStringList requestLines;
    QByteArray tunnelled;

private:
    void serve(QTcpSocket *client)
    {
        // Shared by the handler's successive calls, because a head can arrive in pieces.
        auto head = std::make_shared<QByteArray>();
        QObject::connect(client, &QTcpSocket::readyRead, client, [this, client, head] {
            // Once the tunnel is set up, the second readyRead handler below owns the bytes;
            // reading them here would keep them from the upstream.
            if (client->property("tunnel").toBool())
                return;
            head->append(client->readAll());
            const qsizetype end = head->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray line = head->left(head->indexOf("\r\n"));
            requestLines.append(QString::fromLatin1(line));
            const QList<QByteArray> parts = line.split(' ');
            // "CONNECT localhost:8443 HTTP/1.1" gives parts[1] "localhost:8443" and colon 9, so
            // the port is 8443. The host name is ignored: the upstream connection goes to loopback
            // whatever it says.
            const qsizetype colon = parts.value(1).lastIndexOf(':');
            if (parts.value(0) != "CONNECT" || colon < 0) {
                client->write(page.isEmpty()
                        ? QByteArray("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                        : "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: "
                            + QByteArray::number(page.size()) + "\r\nConnection: close\r\n\r\n"
                            + page);
                client->disconnectFromHost();
                return;
            }
            client->setProperty("tunnel", true);
            const quint16 port = parts[1].mid(colon + 1).toUShort();
            auto *upstream = new QTcpSocket(client);
            // Bytes that came in the same read after the blank line already belong to the tunnel;
            // they are passed on once the upstream is connected.
            const QByteArray early = head->mid(end + 4);
            QObject::connect(upstream, &QTcpSocket::connected, client, [client, upstream, early] {
                client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                if (!early.isEmpty())
                    upstream->write(early);
            });
            QObject::connect(client, &QTcpSocket::readyRead, upstream, [this, client, upstream] {
                const QByteArray bytes = client->readAll();
                tunnelled += bytes;
                upstream->write(bytes);
            });
            QObject::connect(upstream, &QTcpSocket::readyRead, client,
                [client, upstream] { client->write(upstream->readAll()); });
            QObject::connect(
                upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
            QObject::connect(
                client, &QTcpSocket::disconnected, upstream, &QTcpSocket::disconnectFromHost);
            upstream->connectToHost(QHostAddress::LocalHost, port);
        });
        QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }

    QByteArray page;
    // Declared last, so it is destroyed first, together with the accepted sockets it parents,
    // while the members their handlers use still exist.
    QTcpServer server;
};

} // namespace krova::test
