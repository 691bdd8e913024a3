#pragma once

#include "json_util.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <functional>
#include <memory>

class QFile;

namespace krova::devsvc {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// One parsed request. Headers keep the spelling and order in which they arrived.
struct HttpRequest
{
    QByteArray method;
    QByteArray target; // path with query, as received
    QByteArray path; // target without the query, still percent-encoded
    QByteArray query;
    QByteArray version;
    HeaderList headers;
    QByteArray body;
    QDateTime receivedAt;

    // First header of that name (case-insensitive); empty when absent.
    [[nodiscard]] QByteArray header(const QByteArray &name) const;
    [[nodiscard]] int headerCount(const QByteArray &name) const;
};

// One answer. The body is either the bytes in `body` or a range of an open
// file, which the connection streams.
struct HttpResponse
{
    int status = 200;
    HeaderList headers;
    QByteArray body;
    std::unique_ptr<QFile> file;
    qint64 fileOffset = 0;
    qint64 fileLength = 0;

    int delayMs = 0;
    // Announce the full length, send only the first half of the body, close.
    bool truncate = false;
    // Keep the connection open and send nothing more: nothing at all, or with
    // `truncate` nothing after the first half of the body. For clients' time-outs.
    bool hang = false;
    bool closeConnection = false;
    // Runs once the answer has been handed to the socket (or dropped).
    std::function<void()> afterSend;

    HttpResponse();
    HttpResponse(HttpResponse &&) noexcept;
    HttpResponse &operator=(HttpResponse &&) noexcept;
    ~HttpResponse();

    [[nodiscard]] qint64 bodyLength() const { return file ? fileLength : body.size(); }
    void setHeader(const QByteArray &name, const QByteArray &value);
    [[nodiscard]] bool hasHeader(const QByteArray &name) const;

    static HttpResponse json(int status, const Json &value);
    static HttpResponse error(int status, const QString &message);
    static HttpResponse empty(int status);
};

QByteArray reasonPhrase(int status);

// Header names are tokens; values may not hold line breaks or NUL.
bool isValidHeaderName(const QByteArray &name);
bool isValidHeaderValue(const QByteArray &value);

} // namespace krova::devsvc
