/*
 * Turns the bytes of one connection into a parsed request or an error status. feed() gathers bytes
 * until the blank line that ends the head, then parseHead() splits, checks and stores it, with
 * fail() as the one way into the bad state. Both end states are final, so a reader serves a single
 * request. The two functions at the end do not use the reader: one takes the token out of an
 * Authorization value, the other compares two byte strings.
 */
#include "http_request.h"

#include <QCryptographicHash>

namespace krova {

namespace {

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // The view ends before the literal's terminating zero, so a NUL byte is no token character.
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

bool isFieldValue(QByteArrayView text)
{
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, so UTF-8 values are kept; without the unsigned cast they could
        // compare as negative. An empty value passes too.
        if (!(u == '\t' || (u >= 0x20 && u != 0x7f)))
            return false;
    }
    return true;
}

bool isTarget(QByteArrayView text)
{
    if (text.isEmpty() || text.front() != '/')
        return false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f)
            return false;
    }
    return true;
}

QByteArrayView trimmed(QByteArrayView text)
{
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

} // namespace

QByteArray HttpRequest::header(QByteArrayView name) const
{
    // The first match wins when a name is repeated.
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

HttpRequestReader::State HttpRequestReader::fail(int withStatus)
{
    status = withStatus;
    current = State::bad;
    // The views parseHead() works on point into this buffer, so nothing may read them after this
    // call.
    buffer.clear();
    return current;
}

HttpRequestReader::State HttpRequestReader::feed(QByteArrayView bytes)
{
    if (current != State::incomplete)
        return current;
    // Only what can still belong to the head is kept.
    const qsizetype room = maxHeadBytes - buffer.size();
    // The buffer never outgrows the limit, so room is never negative: with 8000 bytes held and 500
    // arriving, 192 are taken.
    buffer.append(bytes.first(std::min(room, bytes.size())));
    // The whole buffer is searched, since the blank line may arrive split over two calls.
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (buffer.size() >= maxHeadBytes)
            return fail(431);
        return current;
    }
    // Keeps the last line's CRLF and drops the empty line: for "GET / HTTP/1.1" alone, end is 14
    // and 16 bytes are parsed.
    const State result = parseHead(QByteArrayView(buffer).first(end + 2));
    buffer.clear();
    return result;
}

HttpRequestReader::State HttpRequestReader::parseHead(QByteArrayView head)
{
    QList<QByteArrayView> lines;
    qsizetype from = 0;
    while (from < head.size()) {
        const qsizetype crlf = QByteArrayView(head).sliced(from).indexOf("\r\n");
        if (crlf < 0)
            return fail(400);
        const QByteArrayView line = head.sliced(from, crlf);
        // A bare CR or LF inside a line is how requests get smuggled.
        if (line.contains('\r') || line.contains('\n'))
            return fail(400);
        lines.append(line);
        from += crlf + 2;
    }
    if (lines.isEmpty())
        return fail(400);
    const QByteArrayView requestLine = lines.front();
    const qsizetype firstSpace = requestLine.indexOf(' ');
    const qsizetype lastSpace = requestLine.lastIndexOf(' ');
    // Refuses a missing or leading space, and a line with only one. Further spaces land in the
    // target, where isTarget() refuses them.
    if (firstSpace <= 0 || lastSpace == firstSpace)
        return fail(400);
    const QByteArrayView method = requestLine.first(firstSpace);
    const QByteArrayView target = requestLine.sliced(firstSpace + 1, lastSpace - firstSpace - 1);
    const QByteArrayView version = requestLine.sliced(lastSpace + 1);
    if (!isToken(method))
        return fail(400);
    // A malformed version such as "HTTP/2" gives 400 here; a well-formed "HTTP/2.0" goes on to the
    // 505 below.
    if (!version.startsWith("HTTP/") || version.size() != 8)
        return fail(400);
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return fail(505);
    if (target.size() > maxTargetBytes)
        return fail(431);
    if (!isTarget(target))
        return fail(400);
    if (lines.size() - 1 > maxHeaders)
        return fail(431);
    HttpRequest request;
    request.method = method.toByteArray();
    request.target = target.toByteArray();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArrayView line = lines.at(i);
        // Only the first colon splits, so "Host: a:80" has the value "a:80".
        const qsizetype colon = line.indexOf(':');
        // Folded lines and whitespace before the colon are refused.
        if (colon <= 0 || !isToken(line.first(colon)))
            return fail(400);
        const QByteArrayView value = trimmed(line.sliced(colon + 1));
        if (!isFieldValue(value))
            return fail(400);
        request.headers.append({ line.first(colon).toByteArray(), value.toByteArray() });
    }
    // GET carries no body, and none is read.
    const QByteArray length = request.header("Content-Length");
    if ((!length.isEmpty() && length != "0") || !request.header("Transfer-Encoding").isEmpty())
        return fail(413);
    // Tested after the body, so a POST with Content-Length 5 gets 413 and one without a body 405.
    if (request.method != "GET")
        return fail(405);
    // Stored only after every check, so request() stays empty on failure.
    parsed = std::move(request);
    current = State::complete;
    return current;
}

bool equalInConstantTime(QByteArrayView a, QByteArrayView b)
{
    // Digests of equal length, so that neither the length nor the place of
    // the first difference shows in the time taken.
    const QByteArray left = QCryptographicHash::hash(a, QCryptographicHash::Sha256);
    const QByteArray right = QCryptographicHash::hash(b, QCryptographicHash::Sha256);
    // Volatile, so that the compiler cannot leave the loop at the first difference.
    volatile unsigned char difference = 0;
    for (qsizetype i = 0; i < left.size(); ++i)
        difference = difference | static_cast<unsigned char>(left.at(i) ^ right.at(i));
    return difference == 0;
}

QByteArray bearerToken(QByteArrayView authorization)
{
    // Trimmed first, so "Bearer " without a token has no space left and gives an empty result.
    const QByteArrayView value = trimmed(authorization);
    const qsizetype space = value.indexOf(' ');
    if (space <= 0 || value.first(space).compare("Bearer", Qt::CaseInsensitive) != 0)
        return {};
    return trimmed(value.sliced(space + 1)).toByteArray();
}

} // namespace krova
