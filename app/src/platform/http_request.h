#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <utility>

namespace krova {

// A request of the status endpoint: GET, no body, nothing kept alive.
struct HttpRequest
{
    QByteArray method;
    QByteArray target;
    QList<std::pair<QByteArray, QByteArray>> headers;

    // The value of the header named `name` (any case); empty when absent.
    [[nodiscard]] QByteArray header(QByteArrayView name) const;
};

// Reads one request's head as it arrives, strictly: a request line of a token
// method, an origin-form target and HTTP/1.0 or 1.1, then header fields of a
// token name and visible text, each line ending in CRLF, the head within
// maxHeadBytes. Anything else ends in a status to answer with and no request.
// Any thread; one reader per connection.
class HttpRequestReader
{
public:
    static constexpr qsizetype maxHeadBytes = 8 * 1024;
    static constexpr qsizetype maxTargetBytes = 1024;
    static constexpr qsizetype maxHeaders = 32;

    enum class State
    {
        incomplete,
        complete,
        bad
    };

    // Takes more bytes; once complete or bad, the rest is ignored.
    State feed(QByteArrayView bytes);

    [[nodiscard]] State state() const { return current; }
    // 400, 405, 413, 431 or 505 once bad.
    [[nodiscard]] int errorStatus() const { return status; }
    [[nodiscard]] const HttpRequest &request() const { return parsed; }

private:
    State fail(int withStatus);
    State parseHead(QByteArrayView head);

    QByteArray buffer;
    State current = State::incomplete;
    int status = 0;
    HttpRequest parsed;
};

// Whether `a` and `b` are the same bytes, in a time that tells nothing of
// where they differ or how long either is.
[[nodiscard]] bool equalInConstantTime(QByteArrayView a, QByteArrayView b);

// The token of an `Authorization: Bearer <token>` value; empty otherwise.
[[nodiscard]] QByteArray bearerToken(QByteArrayView authorization);

} // namespace krova
