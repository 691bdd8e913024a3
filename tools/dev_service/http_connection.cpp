/*
 * Takes a client's requests through a set of phases: Head and Body collect input in a shared
 * buffer, Responding sends the answer, Draining swallows leftovers after a refusal, and Closed
 * waits for the socket to go. Input passes from readAvailable() to processBuffer(), which parses
 * one request and gives it to the handler. The answer then runs through startResponse(),
 * writeHead() and pump() to completeResponse(), which returns to Head or ends the connection.
 * Refusals leave by the same path as ordinary answers. One timer serves several waits, and the
 * phase decides what its timeout means.
 */
#include "http_connection.h"

#include <QFile>
#include <QSslSocket>
#include <exception>

namespace krova::devsvc {

namespace {

constexpr qint64 chunkBytes = 64 * 1024;
// Keep at most this much queued in the socket; more is read from the file
// only as the client takes it.
constexpr qint64 queuedBytesLimit = 256 * 1024;
// Bounds two separate waits: the draining after a refusal, and a graceful close that the client
// does not complete.
constexpr int closeGraceMs = 5000;
// After refusing a request, input is read and dropped until the client has
// been quiet this long: closing with unread input would reset the connection
// and could destroy our error answer before the client reads it.
constexpr int lingerQuietMs = 100;

bool isTokenChar(char c)
{
    return isValidHeaderName(QByteArray(1, c));
}

bool hasControlChars(const QByteArray &text, bool allowTab)
{
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters; the cast lets UTF-8 text through.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && !(allowTab && c == '\t')) || u == 0x7f)
            return true;
    }
    return false;
}

bool connectionHas(const QByteArray &headerValue, const QByteArray &option)
{
    // Compares whole list entries, so "Keep-Alive, Upgrade" has keep-alive, while "closed" does
    // not count as close.
    const QList<QByteArray> options = headerValue.split(',');
    for (const QByteArray &entry : options) {
        if (entry.trimmed().compare(option, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Index of the blank line that ends the head, and where the body starts.
// Lines may end in CRLF or a bare LF.
qsizetype findHeadEnd(const QByteArray &buffer, qsizetype *bodyStart)
{
    // For "A", CR, LF, CR, LF, "xy" the newline at 2 is followed by CR at 3 and LF at 4, so the
    // result is 2 and the body starts at 5. The CR at 1 stays in the head, where parseHead() chops
    // it. With no blank line yet the result is -1 and bodyStart is left alone.
    qsizetype from = 0;
    while (true) {
        const qsizetype newline = buffer.indexOf('\n', from);
        if (newline < 0)
            return -1;
        qsizetype next = newline + 1;
        if (next < buffer.size() && buffer.at(next) == '\r')
            ++next;
        if (next < buffer.size() && buffer.at(next) == '\n') {
            *bodyStart = next + 1;
            return newline;
        }
        from = newline + 1;
    }
}

} // namespace

HttpConnection::HttpConnection(
    QSslSocket *socket, Handler handler, const HttpLimits &limits, QObject *parent)
    : QObject(parent)
    , socket(socket)
    , handler(std::move(handler))
    , limits(limits)
{
    socket->setParent(this);
    idleTimer.setSingleShot(true);
    connect(&idleTimer, &QTimer::timeout, this, &HttpConnection::onIdleTimeout);
    connect(socket, &QSslSocket::readyRead, this, &HttpConnection::readAvailable);
    // pump() waits for the plain and the encrypted queue to empty, so progress in either must wake
    // it.
    connect(socket, &QSslSocket::bytesWritten, this, &HttpConnection::pump);
    connect(socket, &QSslSocket::encryptedBytesWritten, this, &HttpConnection::pump);
    connect(socket, &QSslSocket::disconnected, this, &HttpConnection::finish);
    connect(socket, &QSslSocket::errorOccurred, this, [this] {
        if (this->socket->state() == QAbstractSocket::UnconnectedState)
            finish();
    });
    idleTimer.start(limits.idleTimeoutMs);
    // Data may have arrived with the handshake, before we connected.
    QMetaObject::invokeMethod(this, &HttpConnection::readAvailable, Qt::QueuedConnection);
}

// An answer that was never completed still owes its afterSend call. completeResponse() takes the
// callback out before running it, so it cannot run a second time here.
HttpConnection::~HttpConnection()
{
    if (response && response->afterSend)
        std::exchange(response->afterSend, nullptr)();
}

void HttpConnection::readAvailable()
{
    if (phase == Phase::Closed)
        return;
    if (phase == Phase::Draining) {
        // New input restarts the 100 ms quiet period, while lingerDeadline keeps a client that
        // goes on sending from prolonging this without end.
        socket->readAll();
        if (lingerDeadline.hasExpired())
            close();
        else
            idleTimer.start(lingerQuietMs);
        return;
    }
    buffer.append(socket->readAll());
    if (buffer.size() > limits.maxHeadBytes + limits.maxBodyBytes) {
        // Only a client that ignores our answers gets here.
        abortConnection();
        return;
    }
    // While an answer is under way, input only gathers in the buffer; completeResponse() queues
    // the processBuffer() call that picks it up.
    if (phase == Phase::Head || phase == Phase::Body) {
        idleTimer.start(limits.idleTimeoutMs);
        processBuffer();
    }
}

// Handles at most one request per call. Having too little input is not an error: it returns and
// continues from the same phase when more arrives.
void HttpConnection::processBuffer()
{
    if (phase == Phase::Head) {
        // Stray line breaks between requests are tolerated.
        qsizetype skip = 0;
        // Left in place, a leading line break would make the request line empty, and parseHead()
        // would refuse the request.
        while (skip < buffer.size() && (buffer.at(skip) == '\r' || buffer.at(skip) == '\n'))
            ++skip;
        buffer.remove(0, skip);
        if (buffer.isEmpty())
            return;

        qsizetype bodyStart = 0;
        const qsizetype headEnd = findHeadEnd(buffer, &bodyStart);
        if (headEnd < 0) {
            if (buffer.size() > limits.maxHeadBytes)
                reject(431, QStringLiteral("request head too large"));
            return;
        }
        // A complete but oversized head can arrive in a single read and so miss the check above.
        // bodyStart also counts the blank line.
        if (bodyStart > limits.maxHeadBytes) {
            reject(431, QStringLiteral("request head too large"));
            return;
        }
        request = HttpRequest {};
        if (!parseHead(headEnd))
            return;
        buffer.remove(0, bodyStart);
        phase = Phase::Body;
        // A client that sends this header may hold its body back until it gets the interim answer.
        // If the body is already here, none is needed.
        if (expectedBodyBytes > buffer.size()
            && request.header("Expect").compare("100-continue", Qt::CaseInsensitive) == 0) {
            socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        }
    }
    // Not an else branch: the body may have come with the head, and a request without a body
    // expects 0 bytes and is dispatched at once.
    if (phase == Phase::Body) {
        if (buffer.size() < expectedBodyBytes)
            return;
        request.body = buffer.left(expectedBodyBytes);
        // What remains is the start of the next pipelined request.
        buffer.remove(0, expectedBodyBytes);
        dispatch();
    }
}

// On success expectedBodyBytes and keepAlive are set for this request. On false, reject() has
// already started the error answer, so the caller must simply return. The request must be freshly
// reset, since header fields are appended to it.
bool HttpConnection::parseHead(qsizetype headEnd)
{
    QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }

    // Single spaces must separate exactly three parts: a doubled space yields a fourth, empty part
    // and a 400. Targets that do not begin with a slash, such as "*" or a full URL, are refused
    // too.
    const QList<QByteArray> parts = lines.first().split(' ');
    if (parts.size() != 3 || parts[0].isEmpty() || !isValidHeaderName(parts[0])
        || !parts[1].startsWith('/') || hasControlChars(parts[1], false)) {
        reject(400, QStringLiteral("malformed request line"));
        return false;
    }
    request.method = parts[0];
    request.target = parts[1];
    request.version = parts[2];
    if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") {
        if (request.version.startsWith("HTTP/"))
            reject(505, QStringLiteral("only HTTP/1.0 and HTTP/1.1 are spoken here"));
        else
            reject(400, QStringLiteral("malformed request line"));
        return false;
    }
    // Only the first question mark splits: "/a?b=1?c" gives path "/a" and query "b=1?c".
    const qsizetype question = request.target.indexOf('?');
    request.path = question < 0 ? request.target : request.target.left(question);
    request.query = question < 0 ? QByteArray() : request.target.mid(question + 1);

    if (lines.size() - 1 > limits.maxHeaderCount) {
        reject(431, QStringLiteral("too many header fields"));
        return false;
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        const qsizetype colon = line.indexOf(':');
        // Folded continuation lines and whitespace before the colon are refused.
        if (colon <= 0 || !isTokenChar(line.at(0))) {
            reject(400, QStringLiteral("malformed header field"));
            return false;
        }
        const QByteArray name = line.left(colon);
        const QByteArray value = line.mid(colon + 1).trimmed();
        // Only a CR at the very end of a line was chopped, so one inside a value is still there
        // and is refused here as a control character.
        if (!isValidHeaderName(name) || hasControlChars(value, true)) {
            reject(400, QStringLiteral("malformed header field"));
            return false;
        }
        request.headers.emplaceBack(name, value);
    }

    // Chunked bodies are not decoded here, so the end of such a body would be unknown and its
    // bytes would be taken for the next request.
    if (request.headerCount("Transfer-Encoding") > 0) {
        reject(501, QStringLiteral("request bodies must be sent with Content-Length"));
        return false;
    }
    expectedBodyBytes = 0;
    QByteArray length;
    for (const auto &[name, value] : std::as_const(request.headers)) {
        if (name.compare("Content-Length", Qt::CaseInsensitive) != 0)
            continue;
        // Repeats are tolerated only if their text is identical: 5 and 5 pass, 5 and 05 are
        // refused.
        if (!length.isNull() && value != length) {
            reject(400, QStringLiteral("conflicting Content-Length"));
            return false;
        }
        length = value;
    }
    if (!length.isNull()) {
        // Eighteen digits always fit in a qint64, so the conversion below cannot overflow.
        // Checking the digits also refuses signs, as in "+5" or "-5".
        bool digitsOnly = !length.isEmpty() && length.size() <= 18;
        for (const char c : std::as_const(length))
            digitsOnly = digitsOnly && c >= '0' && c <= '9';
        if (!digitsOnly) {
            reject(400, QStringLiteral("invalid Content-Length"));
            return false;
        }
        expectedBodyBytes = length.toLongLong();
        if (expectedBodyBytes > limits.maxBodyBytes) {
            reject(413, QStringLiteral("request body too large"));
            return false;
        }
    }

    const QByteArray connection = request.header("Connection");
    // HTTP/1.1 connections persist unless the client says close; HTTP/1.0 ones end unless it asks
    // for keep-alive.
    keepAlive = request.version == "HTTP/1.1" ? !connectionHas(connection, "close")
                                              : connectionHas(connection, "keep-alive");
    return true;
}

void HttpConnection::dispatch()
{
    phase = Phase::Responding;
    // The idle limit applies to the client's sending, not to a slow, delayed or hanging answer.
    idleTimer.stop();
    request.receivedAt = QDateTime::currentDateTimeUtc();
    // Noted before the handler runs, because the handler receives the request by non-const
    // reference and could change it.
    headOnly = request.method == "HEAD";
    HttpResponse answer;
    // An exception must not escape into Qt's event loop. It becomes a 500 answer, and the
    // connection can still be kept alive.
    try {
        answer = handler(request);
    } catch (const std::exception &e) {
        answer = HttpResponse::error(500, QString::fromUtf8(e.what()));
    }
    startResponse(std::move(answer));
}

// The refused request may be only partly read, so the start of a next one is unknown. The
// connection therefore has to close, after draining what still arrives.
void HttpConnection::reject(int status, const QString &message)
{
    phase = Phase::Responding;
    idleTimer.stop();
    // A value left from an earlier HEAD request would suppress the body of the error answer.
    headOnly = false;
    lingerAfterResponse = true;
    HttpResponse answer = HttpResponse::error(status, message);
    answer.closeConnection = true;
    startResponse(std::move(answer));
}

void HttpConnection::startResponse(HttpResponse answer)
{
    response = std::move(answer);
    if (!keepAlive)
        response->closeConnection = true;
    // With this object as the timer's context, the call is dropped if the connection is destroyed
    // first. If it merely closes, the phase check in writeHead() stops the answer.
    if (response->delayMs > 0)
        QTimer::singleShot(response->delayMs, this, &HttpConnection::writeHead);
    else
        writeHead();
}

void HttpConnection::writeHead()
{
    // A hang without truncate ends here: nothing is written, the phase stays Responding and the
    // idle timer stays off, so the connection remains until the socket goes.
    if (phase != Phase::Responding || !response || (response->hang && !response->truncate))
        return;
    const int status = response->status;
    const bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
    const qint64 fullLength = bodyless ? 0 : response->bodyLength();
    qint64 declared = fullLength;
    bodyToSend = fullLength;
    if (response->truncate) {
        // A length of 10 is announced as 10 with 5 bytes sent. An empty body is announced as 1
        // with 0 sent, so that the client still sees something missing.
        declared = qMax<qint64>(fullLength, 1);
        bodyToSend = fullLength / 2;
    }
    // Only the bytes sent change; a HEAD answer still declares the length that the body would
    // have.
    if (headOnly)
        bodyToSend = 0;
    bodySent = 0;
    const bool closing = response->closeConnection || response->truncate;

    QByteArray head
        = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto &[name, value] : std::as_const(response->headers))
        head += name + ": " + value + "\r\n";
    if (!bodyless)
        head += "Content-Length: " + QByteArray::number(declared) + "\r\n";
    if (closing)
        head += "Connection: close\r\n";
    head += "\r\n";

    // Seeking comes before the head is written, so a failure closes the connection without having
    // promised a body.
    if (response->file && !response->file->seek(response->fileOffset)) {
        close();
        return;
    }
    socket->write(head);
    writing = true;
    pump();
}

void HttpConnection::pump()
{
    // Handshake and session-ticket writes signal too, also during a delay.
    if (phase != Phase::Responding || !response || !writing)
        return;
    // The limit is tested before a chunk is added, so the queue can pass 256 KiB by up to one
    // chunk. The loop resumes when the socket reports progress.
    while (bodySent < bodyToSend
        && socket->bytesToWrite() + socket->encryptedBytesToWrite() < queuedBytesLimit) {
        const qint64 size = qMin(chunkBytes, bodyToSend - bodySent);
        if (response->file) {
            const QByteArray chunk = response->file->read(size);
            if (chunk.size() != size) {
                // The file shrank under us: the client must not take a short body for whole.
                abortConnection();
                return;
            }
            socket->write(chunk);
        } else {
            socket->write(response->body.constData() + bodySent, size);
        }
        bodySent += size;
    }
    // Queuing the last byte is not enough: both queues must be empty. With hang and truncate
    // together the answer stops here for good, half sent.
    if (bodySent == bodyToSend && socket->bytesToWrite() + socket->encryptedBytesToWrite() == 0
        && !response->hang)
        completeResponse();
}

void HttpConnection::completeResponse()
{
    // Read before reset() destroys the response, which also releases its file.
    const bool closing = response->closeConnection || response->truncate;
    writing = false;
    auto afterSend = std::exchange(response->afterSend, nullptr);
    response.reset();
    if (afterSend)
        afterSend();
    // Only refusals drain. An ordinary closing answer follows a request that was read to its end.
    if (closing && lingerAfterResponse) {
        phase = Phase::Draining;
        lingerDeadline.setRemainingTime(closeGraceMs);
        buffer.clear();
        idleTimer.start(lingerQuietMs);
        return;
    }
    if (closing) {
        close();
        return;
    }
    phase = Phase::Head;
    // If new input is processed before the queued call below runs, that call does no harm, since
    // processBuffer() acts only in Head and Body.
    idleTimer.start(limits.idleTimeoutMs);
    // Queued, so that a long run of pipelined requests does not recurse.
    QMetaObject::invokeMethod(this, &HttpConnection::processBuffer, Qt::QueuedConnection);
}

void HttpConnection::onIdleTimeout()
{
    switch (phase) {
    case Phase::Closed:
        abortConnection();
        return;
    case Phase::Body:
        reject(408, QStringLiteral("request not completed in time"));
        return;
    case Phase::Head:
        // A partly received head gets a 408, while a connection idle between requests has nothing
        // to answer and is closed silently.
        if (!buffer.isEmpty())
            reject(408, QStringLiteral("request not completed in time"));
        else
            close();
        return;
    case Phase::Draining:
        close();
        return;
    case Phase::Responding:
        return;
    }
}

void HttpConnection::abortConnection()
{
    // abort() can emit disconnected, and so call finish(), before it returns. The explicit call
    // covers a socket that was already disconnected; finish() emits only once.
    phase = Phase::Closed;
    socket->abort();
    finish();
}

void HttpConnection::finish()
{
    phase = Phase::Closed;
    idleTimer.stop();
    if (finishedEmitted)
        return;
    finishedEmitted = true;
    emit finished();
}

void HttpConnection::close()
{
    // Phase and timer are set before disconnecting, which may finish the connection at once and
    // stop the timer. If the client stalls instead, the timeout finds Closed and aborts.
    phase = Phase::Closed;
    // A client that never reads would keep a graceful close pending forever.
    idleTimer.start(closeGraceMs);
    socket->disconnectFromHost();
}

} // namespace krova::devsvc
