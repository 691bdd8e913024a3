#pragma once

#include "http_message.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QTimer>
#include <functional>
#include <optional>

class QSslSocket;

namespace krova::devsvc {

struct HttpLimits
{
    qsizetype maxHeadBytes = 64 * 1024;
    int maxHeaderCount = 100;
    qint64 maxBodyBytes = 16 * 1024 * 1024;
    // Time a client may take to send a request, and to stay idle between requests.
    int idleTimeoutMs = 30'000;
};

// One HTTP/1.1 connection over an established TLS socket: parses requests one
// at a time (keep-alive, pipelined requests wait in the buffer), hands each to
// the handler and writes the answer, streaming file bodies without holding
// them in memory. Any malformed or oversized input gets an error status and
// the connection is closed. Owns the socket; emits finished() once the socket
// is gone, and the owner deletes it then.
class HttpConnection : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<HttpResponse(HttpRequest &)>;

    HttpConnection(
        QSslSocket *socket, Handler handler, const HttpLimits &limits, QObject *parent = nullptr);
    ~HttpConnection() override;

signals:
    void finished();

private:
    enum class Phase
    {
        Head,
        Body,
        Responding,
        Draining,
        Closed
    };

    void readAvailable();
    void processBuffer();
    bool parseHead(qsizetype headEnd);
    void dispatch();
    void reject(int status, const QString &message);
    void startResponse(HttpResponse response);
    void writeHead();
    void pump();
    void completeResponse();
    void onIdleTimeout();
    void close();
    void abortConnection();
    void finish();

    QSslSocket *socket;
    Handler handler;
    HttpLimits limits;
    QTimer idleTimer;
    Phase phase = Phase::Head;
    QByteArray buffer;
    HttpRequest request;
    qint64 expectedBodyBytes = 0;
    bool keepAlive = true;
    bool headOnly = false;
    bool lingerAfterResponse = false;
    QDeadlineTimer lingerDeadline;
    bool finishedEmitted = false;

    std::optional<HttpResponse> response;
    bool writing = false; // the head is out, the body is going
    qint64 bodyToSend = 0; // bytes of the body that go out
    qint64 bodySent = 0;
};

} // namespace krova::devsvc
