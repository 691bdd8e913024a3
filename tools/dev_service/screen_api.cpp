/*
 * Answers the requests of players. handle checks path, method and device token in that order and
 * then calls the method for the endpoint; pairing branches off first, as it is where a player gets
 * its token. The token leads to a screen id, which is stored with each heartbeat and play event.
 * JSON bodies are read with parseJson, and media files are handed over as an open file with an
 * offset and a length.
 */
#include "screen_api.h"

#include "clock_image.h"
#include "content_store.h"
#include "event_log.h"
#include "service_state.h"

#include <QFile>
#include <QMimeDatabase>
#include <QUrlQuery>

namespace krova::devsvc {

namespace {

HttpResponse methodNotAllowed(const QByteArray &allowed)
{
    HttpResponse response = HttpResponse::error(405, QStringLiteral("method not allowed"));
    response.setHeader("Allow", allowed);
    return response;
}

HttpResponse unauthorised()
{
    HttpResponse response = HttpResponse::error(401, QStringLiteral("unauthorized"));
    response.setHeader("WWW-Authenticate", "Bearer");
    return response;
}

// Log entries use UTC, unlike the clock image, which is drawn from local time.
QString nowText()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a file of `size` bytes.
// Returns false for a range that cannot be met; leaves first/last alone when
// there is no single range to honour (the whole file is served then).
bool parseRange(const QByteArray &header, qint64 size, qint64 *first, qint64 *last)
{
    // Another unit or a list of ranges is ignored, not refused, so the whole file is sent.
    if (!header.startsWith("bytes=") || header.contains(','))
        return true;
    const QByteArray rangeText = header.mid(6).trimmed();
    const qsizetype dash = rangeText.indexOf('-');
    if (dash < 0)
        return true;
    bool okStart = false;
    bool okEnd = false;
    const QByteArray startText = rangeText.left(dash);
    const QByteArray endText = rangeText.mid(dash + 1);
    const qint64 start = startText.toLongLong(&okStart);
    const qint64 end = endText.toLongLong(&okEnd);
    // The last n bytes: for a file of 1000 bytes, "bytes=-200" gives 800 to 999, and an n above
    // 1000 starts at 0.
    if (startText.isEmpty()) {
        // "bytes=-" holds no number at all and counts as no range, while "bytes=-0" asks for
        // nothing and is refused.
        if (!okEnd || end <= 0)
            return endText.isEmpty();
        *first = qMax<qint64>(0, size - end);
        *last = size - 1;
        return size > 0;
    }
    // Malformed or reversed ranges such as "bytes=5-2" are ignored like an unknown unit.
    if (!okStart || start < 0 || (!endText.isEmpty() && (!okEnd || end < start)))
        return true;
    // With 1000 bytes the last valid start is 999. An end past the file is cut below, so
    // "bytes=900-5000" gives 900 to 999.
    if (start >= size)
        return false;
    *first = start;
    *last = endText.isEmpty() ? size - 1 : qMin(end, size - 1);
    return true;
}

} // namespace

ScreenApi::ScreenApi(
    ServiceState &state, ContentStore &content, EventLog &plays, EventLog &heartbeats)
    : state(state)
    , content(content)
    , playLog(plays)
    , heartbeatLog(heartbeats)
{ }

std::optional<QString> ScreenApi::authorise(const HttpRequest &request) const
{
    // A repeated header is treated like a missing one, so there is never a choice between two
    // tokens.
    if (request.headerCount("Authorization") != 1)
        return std::nullopt;
    const QByteArray value = request.header("Authorization");
    const qsizetype space = value.indexOf(' ');
    if (space < 0 || value.left(space).compare("Bearer", Qt::CaseInsensitive) != 0)
        return std::nullopt;
    return state.screenIdForToken(value.mid(space + 1).trimmed());
}

std::optional<HttpResponse> ScreenApi::handle(const HttpRequest &request)
{
    const QByteArray &path = request.path;
    const QByteArray &method = request.method;
    const bool isGet = method == "GET" || method == "HEAD";

    if (path == "/api/screens/pair")
        return method == "POST" ? pair(request) : methodNotAllowed("POST");

    const bool known = path == "/api/screens/program" || path == "/api/screens/heartbeat"
        || path == "/api/screens/plays" || path.startsWith("/media/")
        || path == "/render/clock.png";
    // Leaves before the token check, so an unknown path ends as 404 in the router and not as 401.
    if (!known)
        return std::nullopt;

    // The method is checked before the token: a GET on the heartbeat path gets 405 even without a
    // token.
    if (path == "/api/screens/program" || path.startsWith("/media/")
        || path == "/render/clock.png") {
        if (!isGet)
            return methodNotAllowed("GET, HEAD");
    } else if (method != "POST") {
        return methodNotAllowed("POST");
    }

    const std::optional<QString> screenId = authorise(request);
    if (!screenId)
        return unauthorised();

    if (path == "/api/screens/program")
        return program();
    if (path == "/api/screens/heartbeat")
        return heartbeat(request, *screenId);
    if (path == "/api/screens/plays")
        return plays(request, *screenId);
    if (path == "/render/clock.png")
        return clock(request);
    // Only /media/ paths are left here; a path added to known needs its own branch above.
    return media(request);
}

HttpResponse ScreenApi::pair(const HttpRequest &request)
{
    const std::optional<Json> body = parseJson(request.body);
    // The order of the tests matters: operator[] on a const object must not be given a missing
    // key, and contains is of use only on an object.
    if (!body || !body->is_object() || !body->contains("pairingCode")
        || !(*body)["pairingCode"].is_string())
        return HttpResponse::error(400, QStringLiteral("expected {\"pairingCode\": text}"));
    // Codes are compared exactly: the player trims and upper-cases before sending.
    const QString code = QString::fromStdString((*body)["pairingCode"].get<std::string>());
    const auto pairing = state.pair(code);
    if (!pairing)
        return HttpResponse::error(404, QStringLiteral("Unknown or already used pairing code"));
    return HttpResponse::json(200,
        { { "deviceToken", pairing->token.toStdString() },
            { "screenId", pairing->screenId.toStdString() },
            { "name", pairing->name.toStdString() } });
}

HttpResponse ScreenApi::program()
{
    HttpResponse response;
    response.headers = { { "Content-Type", "application/json" }, { "Cache-Control", "no-store" } };
    response.body = content.programDocument();
    return response;
}

HttpResponse ScreenApi::heartbeat(const HttpRequest &request, const QString &screenId)
{
    // A body that is not JSON is not refused but recorded as text.
    const std::optional<Json> body = parseJson(request.body);
    const Json entry = { { "receivedAt", nowText().toStdString() },
        { "screenId", screenId.toStdString() }, { "body", body ? *body : textOf(request.body) } };
    if (!heartbeatLog.append(Json::array({ entry })))
        return HttpResponse::error(500, QStringLiteral("could not record the heartbeat"));
    return HttpResponse::empty(204);
}

HttpResponse ScreenApi::plays(const HttpRequest &request, const QString &screenId)
{
    const std::optional<Json> body = parseJson(request.body);
    if (!body || !body->is_object() || !body->contains("events") || !(*body)["events"].is_array())
        return HttpResponse::error(400, QStringLiteral("expected {\"events\": [...]}"));
    // Taken once, so events sent together carry the same time.
    const std::string receivedAt = nowText().toStdString();
    Json entries = Json::array();
    for (const Json &event : (*body)["events"]) {
        // An event that is not an object is wrapped, because the two members below can only be
        // added to an object. They overwrite members of the same name sent by the player.
        Json entry = event.is_object() ? event : Json { { "event", event } };
        entry["receivedAt"] = receivedAt;
        entry["screenId"] = screenId.toStdString();
        entries.push_back(std::move(entry));
    }
    if (!playLog.append(entries))
        return HttpResponse::error(500, QStringLiteral("could not record the plays"));
    return HttpResponse::empty(204);
}

HttpResponse ScreenApi::media(const HttpRequest &request)
{
    const std::optional<QString> path = content.mediaFile(request.path);
    if (!path)
        return HttpResponse::error(404, QStringLiteral("no such media file"));
    auto file = std::make_unique<QFile>(*path);
    if (!file->open(QIODevice::ReadOnly))
        return HttpResponse::error(404, QStringLiteral("no such media file"));

    const qint64 size = file->size();
    HttpResponse response;
    static const QMimeDatabase mimeTypes;
    // Goes by the file name alone, without reading the content.
    const QString type = mimeTypes.mimeTypeForFile(*path, QMimeDatabase::MatchExtension).name();
    response.setHeader("Content-Type", type.toLatin1());
    response.setHeader("Accept-Ranges", "bytes");

    qint64 first = 0;
    qint64 last = size - 1;
    const QByteArray range = request.header("Range");
    if (!range.isEmpty()) {
        // -1 means no range was chosen: parseRange returns true without touching the values when
        // the header is to be ignored, and the answer then keeps its default status and covers the
        // whole file.
        qint64 rangeFirst = -1;
        qint64 rangeLast = -1;
        if (!parseRange(range, size, &rangeFirst, &rangeLast)) {
            HttpResponse refused
                = HttpResponse::error(416, QStringLiteral("range not satisfiable"));
            refused.setHeader("Content-Range", "bytes */" + QByteArray::number(size));
            return refused;
        }
        if (rangeFirst >= 0) {
            first = rangeFirst;
            last = rangeLast;
            response.status = 206;
            response.setHeader("Content-Range",
                "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
                    + QByteArray::number(size));
        }
    }
    response.file = std::move(file);
    response.fileOffset = first;
    // Both ends are included, so 800 to 999 is 200 bytes.
    response.fileLength = size == 0 ? 0 : last - first + 1;
    return response;
}

HttpResponse ScreenApi::clock(const HttpRequest &request)
{
    const QUrlQuery query(QString::fromUtf8(request.query));
    // Missing or non-numeric values give the fallback and others are clamped: w=5 becomes 16,
    // w=9000 becomes 4096 and w=abc becomes 640.
    const auto dimension = [&query](const QString &name, int fallback) {
        bool ok = false;
        const int value = query.queryItemValue(name).toInt(&ok);
        return ok ? qBound(16, value, 4096) : fallback;
    };
    HttpResponse response;
    response.headers = { { "Content-Type", "image/png" }, { "Cache-Control", "no-store" } };
    response.body = renderClockPng(QDateTime::currentDateTime(),
        QSize(dimension(QStringLiteral("w"), 640), dimension(QStringLiteral("h"), 360)));
    return response;
}

} // namespace krova::devsvc
