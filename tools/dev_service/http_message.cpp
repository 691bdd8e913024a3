/*
 * Holds the data side of HTTP for the connection code: looking up request header fields, building
 * answers, and checking names and values. Header fields are kept as a plain list, so lookups scan
 * it without regard to case and duplicates are possible. The json(), error() and empty() factories
 * set only status, headers and body; the connection adds the status line, Content-Length and
 * Connection when it writes the head.
 */
#include "http_message.h"

#include "header_line.h"

#include <QFile>

namespace krova::devsvc {

// An absent field and one with an empty value look alike here; headerCount() tells them apart, as
// parseHead() needs for Transfer-Encoding.
QByteArray HttpRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

int HttpRequest::headerCount(const QByteArray &name) const
{
    int count = 0;
    for (const auto &entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            ++count;
    }
    return count;
}

// These are defaulted here rather than in the header because destroying the unique_ptr needs the
// full QFile type, which the header only declares.
HttpResponse::HttpResponse() = default;
HttpResponse::HttpResponse(HttpResponse &&) noexcept = default;
HttpResponse &HttpResponse::operator=(HttpResponse &&) noexcept = default;
HttpResponse::~HttpResponse() = default;

// Replaces the value of the first match, keeping its position and the spelling of its name. Later
// duplicates are left as they are.
void HttpResponse::setHeader(const QByteArray &name, const QByteArray &value)
{
    for (auto &entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
            entry.second = value;
            return;
        }
    }
    headers.emplaceBack(name, value);
}

bool HttpResponse::hasHeader(const QByteArray &name) const
{
    for (const auto &entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

HttpResponse HttpResponse::json(int status, const Json &value)
{
    HttpResponse response;
    response.status = status;
    response.headers.emplaceBack("Content-Type", "application/json");
    // Tells caches not to keep these answers, so that a repeated request reaches the service
    // again.
    response.headers.emplaceBack("Cache-Control", "no-store");
    response.body = toJsonBytes(value);
    return response;
}

HttpResponse HttpResponse::error(int status, const QString &message)
{
    // toStdString() yields UTF-8, which is the encoding JSON text needs.
    return json(status, Json { { "error", message.toStdString() } });
}

// With no body set, writeHead() declares a length of 0, or leaves the field out for statuses such
// as 204 that carry none.
HttpResponse HttpResponse::empty(int status)
{
    HttpResponse response;
    response.status = status;
    return response;
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    // An unlisted status still gets a well-formed status line, for example "HTTP/1.1 418 Status".
    default:
        return "Status";
    }
}

// Also applied to request methods, which follow the same token rule. Spaces, colons, control
// characters and non-ASCII bytes fail, and so does an empty name.
bool isValidHeaderName(const QByteArray &name)
{
    if (name.isEmpty())
        return false;
    static const QByteArray extra = "!#$%&'*+-.^_`|~";
    for (const char c : name) {
        const bool alnum
            = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && !extra.contains(c))
            return false;
    }
    return true;
}

bool isValidHeaderValue(const QByteArray &value)
{
    return !breaksHeaderLine(value);
}

} // namespace krova::devsvc
