/*
 * Turns received requests into JSON objects and hands them out as one array, oldest first.
 */
#include "request_log.h"

namespace krova::devsvc {

namespace {
constexpr qsizetype maxRecords = 5000;
constexpr qsizetype maxBodyBytes = 1024 * 1024;
} // namespace

void RequestLog::record(const HttpRequest &request)
{
    Json headers = Json::array();
    // Pairs in an array keep repeated names and their order, which an object would lose.
    for (const auto &[name, value] : request.headers)
        headers.push_back(Json::array({ textOf(name), textOf(value) }));
    // The body is cut by bytes before decoding, so a character split at 1 MiB ends as a
    // replacement character.
    Json entry = { { "method", textOf(request.method) }, { "path", textOf(request.target) },
        { "headers", std::move(headers) }, { "body", textOf(request.body.left(maxBodyBytes)) },
        { "time", request.receivedAt.toString(Qt::ISODateWithMs).toStdString() } };
    if (request.body.size() > maxBodyBytes)
        entry["bodyTruncated"] = true;
    if (records.size() >= maxRecords)
        records.removeFirst();
    records.append(std::move(entry));
}

Json RequestLog::toJson() const
{
    Json list = Json::array();
    for (const Json &entry : records)
        list.push_back(entry);
    return list;
}

} // namespace krova::devsvc
