#include "status_server.h"

#include "attempt_limiter.h"
#include "http_request.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>
#include <unistd.h>

namespace krova {

namespace {

QByteArray reasonOf(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Content Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    }
    return "Error";
}

QByteArray pngOf(const QImage &grabbed)
{
    if (grabbed.isNull())
        return {};
    QImage picture = grabbed.convertToFormat(QImage::Format_RGB32);
    if (picture.width() > StatusServer::screenshotWidth)
        picture = picture.scaledToWidth(StatusServer::screenshotWidth, Qt::SmoothTransformation);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!picture.save(&buffer, "PNG"))
        return {};
    return bytes;
}

// One client's request and its answer; it goes when the socket closes or a
// deadline passes. Server thread.
class Connection : public QObject
{
public:
    Connection(QTcpSocket *client, QObject *parent)
        : QObject(parent)
        , socket(client)
    {
        socket->setParent(this);
        deadline.setSingleShot(true);
        deadline.start(StatusServer::headDeadline);
        connect(&deadline, &QTimer::timeout, this, [this] {
            if (!answered)
                answer(408, {}, {});
            else
                deleteLater();
        });
        connect(client, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        connect(client, &QAbstractSocket::errorOccurred, this, &QObject::deleteLater);
        connect(client, &QTcpSocket::bytesWritten, this, [this] {
            if (answered && socket->bytesToWrite() == 0)
                socket->disconnectFromHost();
        });
    }

    QTcpSocket *const socket;
    HttpRequestReader reader;
    bool answered = false;

    void answer(int status, const QByteArray &type, const QByteArray &body)
    {
        if (answered)
            return;
        answered = true;
        deadline.start(StatusServer::exchangeDeadline);
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonOf(status)
            + "\r\nConnection: close\r\nCache-Control: no-store\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n";
        if (!type.isEmpty())
            head += "Content-Type: " + type + "\r\n";
        if (status == 401)
            head += "WWW-Authenticate: Bearer\r\n";
        socket->write(head + "\r\n" + body);
    }

private:
    QTimer deadline;
};

} // namespace

// Listens and serves; lives on the server's thread and is destroyed there.
class StatusConnections : public QTcpServer
{
public:
    StatusConnections(StatusServer *owner, StatusServerSettings settings)
        : owner(owner)
        , settings(std::move(settings))
        , limiter([] { return std::chrono::steady_clock::now(); })
    {
        if (this->settings.tls) {
            tls = QSslConfiguration::defaultConfiguration();
            tls.setLocalCertificate(this->settings.tls->certificate);
            tls.setPrivateKey(this->settings.tls->key);
            tls.setProtocol(QSsl::TlsV1_2OrLater);
            tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        }
    }

    [[nodiscard]] const StatusServerSettings &settingsUsed() const { return settings; }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (open >= StatusServer::maxConnections) {
            ::close(int(descriptor));
            return;
        }
        QTcpSocket *socket = settings.tls ? new QSslSocket : new QTcpSocket;
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            ::close(int(descriptor));
            return;
        }
        // A peer that keeps guessing the secret is not heard for a while.
        if (limiter.refused(socket->peerAddress().toString())) {
            socket->abort();
            delete socket;
            return;
        }
        auto *connection = new Connection(socket, this);
        ++open;
        connect(connection, &QObject::destroyed, this, [this] { --open; });
        connect(
            socket, &QTcpSocket::readyRead, connection, [this, connection] { read(connection); });
        if (settings.tls) {
            auto *secure = static_cast<QSslSocket *>(socket);
            secure->setSslConfiguration(tls);
            connect(secure, &QSslSocket::sslErrors, connection, &QObject::deleteLater);
            secure->startServerEncryption();
        }
    }

private:
    void read(Connection *connection)
    {
        // What comes after the request is read and dropped, so that the
        // close is orderly and the answer reaches the client.
        if (connection->answered) {
            connection->socket->readAll();
            return;
        }
        const QByteArray bytes = connection->socket->read(HttpRequestReader::maxHeadBytes);
        switch (connection->reader.feed(bytes)) {
        case HttpRequestReader::State::incomplete:
            return;
        case HttpRequestReader::State::bad:
            connection->answer(connection->reader.errorStatus(), {}, {});
            return;
        case HttpRequestReader::State::complete:
            serve(connection, connection->reader.request());
            return;
        }
    }

    void serve(Connection *connection, const HttpRequest &request)
    {
        if (!settings.secret.isEmpty()) {
            const QByteArray token = bearerToken(request.header("Authorization"));
            if (!equalInConstantTime(token, settings.secret)) {
                limiter.failed(connection->socket->peerAddress().toString());
                connection->answer(401, {}, {});
                return;
            }
        }
        QByteArray path = request.target;
        if (const qsizetype query = path.indexOf('?'); query >= 0)
            path.truncate(query);
        if (path == "/status") {
            render(connection, &StatusPages::status, "application/json");
        } else if (path == "/metrics") {
            render(connection, &StatusPages::metrics, "text/plain; version=0.0.4; charset=utf-8");
        } else if (path == "/screenshot.png") {
            screenshot(connection);
        } else {
            connection->answer(404, {}, {});
        }
    }

    void render(Connection *connection, std::function<StatusPages::Render()> StatusPages::*page,
        QByteArray type)
    {
        const QPointer<Connection> waiting(connection);
        QPointer<StatusConnections> self(this);
        QMetaObject::invokeMethod(owner, [owner = owner, page, waiting, self, type] {
            StatusPages::Render work = (owner->pages.*page)();
            if (!work)
                return;
            QMetaObject::invokeMethod(self.data(), [waiting, work, type] {
                if (waiting)
                    waiting->answer(200, type, work());
            });
        });
    }

    void screenshot(Connection *connection)
    {
        // The same picture for every request within the interval.
        if (!lastShot.isEmpty() && shotTaken.isValid()
            && shotTaken.elapsed()
                < std::chrono::milliseconds(StatusServer::screenshotInterval).count()) {
            connection->answer(200, "image/png", lastShot);
            return;
        }
        waitingForShot.append(connection);
        if (waitingForShot.size() > 1)
            return;
        QPointer<StatusConnections> self(this);
        QMetaObject::invokeMethod(owner, [owner = owner, self] {
            QImage grabbed = owner->pages.screenshot ? owner->pages.screenshot() : QImage();
            QMetaObject::invokeMethod(self.data(), [self, grabbed = std::move(grabbed)] {
                if (self)
                    self->deliverShot(grabbed);
            });
        });
    }

    void deliverShot(const QImage &grabbed)
    {
        lastShot = pngOf(grabbed);
        shotTaken.start();
        const auto waiting = std::exchange(waitingForShot, {});
        for (const QPointer<Connection> &connection : waiting) {
            if (!connection)
                continue;
            if (lastShot.isEmpty())
                connection->answer(503, {}, {});
            else
                connection->answer(200, "image/png", lastShot);
        }
    }

    StatusServer *const owner;
    const StatusServerSettings settings;
    QSslConfiguration tls;
    AttemptLimiter limiter;
    QByteArray lastShot;
    QElapsedTimer shotTaken;
    QList<QPointer<Connection>> waitingForShot;
    int open = 0;
};

StatusServer::StatusServer(StatusServerSettings settings, StatusPages statusPages, QObject *parent)
    : QObject(parent)
    , pages(std::move(statusPages))
{
    thread.setObjectName(QStringLiteral("krova status"));
    connections = new StatusConnections(this, std::move(settings));
    connections->moveToThread(&thread);
}

StatusServer::~StatusServer()
{
    if (thread.isRunning()) {
        QMetaObject::invokeMethod(connections, [connections = connections] {
            delete connections;
            QThread::currentThread()->quit();
        });
        thread.wait();
    } else {
        delete connections;
    }
}

bool StatusServer::start(QString *problem)
{
    thread.start();
    bool listening = false;
    QMetaObject::invokeMethod(
        connections,
        [this, &listening, problem] {
            listening = connections->listen(
                connections->settingsUsed().address, connections->settingsUsed().port);
            if (listening)
                listeningPort = connections->serverPort();
            else
                *problem = connections->errorString();
        },
        Qt::BlockingQueuedConnection);
    return listening;
}

} // namespace krova
