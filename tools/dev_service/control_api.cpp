/*
 * Serves the control endpoints under /_dev/, through which a test or a developer scripts answers,
 * reads logs and changes the service's state. Each request goes through handle, which checks the
 * admin token before it looks at the path and then answers directly or passes the request to a
 * handler. The handlers check the method and body and act on the shared state, script book or
 * logs, so a rejected request changes nothing.
 */
#include "control_api.h"

#include "event_log.h"
#include "request_log.h"
#include "script_book.h"
#include "service_state.h"

#include <QCoreApplication>
#include <QTimer>

namespace krova::devsvc {

namespace {

// Counted in UTF-16 units, as QString counts its size.
constexpr qsizetype maxCodeLength = 64;
// A year: further than any schedule a demo or a test needs.
constexpr qint64 maxWakeInSec = 366LL * 24 * 3600;

// The Allow header tells the caller which methods the endpoint does take.
HttpResponse methodNotAllowed(const QByteArray &allowed)
{
    HttpResponse response = HttpResponse::error(405, QStringLiteral("method not allowed"));
    response.setHeader("Allow", allowed);
    return response;
}

// Lets arrays through as well as objects, because a script may be a list of rules. Handlers that
// need an object therefore check is_object themselves. Text that does not parse and bare values
// such as 5 or "a" give nullopt.
std::optional<Json> jsonObjectBody(const HttpRequest &request)
{
    std::optional<Json> body = parseJson(request.body);
    if (body && !body->is_object() && !body->is_array())
        return std::nullopt;
    return body;
}

} // namespace

// Keeps references only, so the five objects must outlive this one.
ControlApi::ControlApi(ServiceState &state, ScriptBook &scripts, RequestLog &requests,
    EventLog &plays, EventLog &heartbeats)
    : state(state)
    , scripts(scripts)
    , requests(requests)
    , playLog(plays)
    , heartbeatLog(heartbeats)
{ }

HttpResponse ControlApi::handle(const HttpRequest &request)
{
    // Exactly one header is accepted: a repeated one is refused even if one of its values is
    // right. As this comes first, an unknown path without the token gets 403, not 404.
    if (request.headerCount("X-Krova-Admin") != 1
        || !constantTimeEquals(request.header("X-Krova-Admin"), state.adminToken()))
        return HttpResponse::error(403, QStringLiteral("X-Krova-Admin missing or wrong"));

    const QByteArray &path = request.path;
    const QByteArray &method = request.method;
    if (path == "/_dev/script")
        return script(request);
    if (path == "/_dev/requests") {
        if (method == "GET")
            return HttpResponse::json(200, requests.toJson());
        if (method == "DELETE") {
            requests.clear();
            return HttpResponse::empty(204);
        }
        return methodNotAllowed("GET, DELETE");
    }
    // An endpoint with a single method has it checked here; those with several check it in their
    // handlers.
    if (path == "/_dev/revoke")
        return method == "POST" ? revoke(request) : methodNotAllowed("POST");
    if (path == "/_dev/code")
        return code(request);
    if (path == "/_dev/plays")
        return eventLog(request, playLog);
    if (path == "/_dev/heartbeats")
        return eventLog(request, heartbeatLog);
    if (path == "/_dev/screens")
        return method == "GET" ? HttpResponse::json(200, state.screensJson())
                               : methodNotAllowed("GET");
    if (path == "/_dev/out-of-hours")
        return outOfHours(request);
    if (path == "/_dev/shutdown")
        return method == "POST" ? shutdown() : methodNotAllowed("POST");
    return HttpResponse::error(404, QStringLiteral("no such control endpoint"));
}

HttpResponse ControlApi::script(const HttpRequest &request)
{
    if (request.method == "GET")
        return HttpResponse::json(200, scripts.toJson());
    if (request.method == "DELETE") {
        scripts.clear();
        return HttpResponse::empty(204);
    }
    if (request.method != "POST")
        return methodNotAllowed("GET, POST, DELETE");
    const std::optional<Json> body = jsonObjectBody(request);
    if (!body)
        return HttpResponse::error(400, QStringLiteral("expected a rule object or a list of them"));
    // A returned text means the rules were not accepted, and it goes back to the caller as the
    // reason.
    if (const auto error = scripts.add(*body))
        return HttpResponse::error(400, *error);
    // The number is the length of the list that GET returns.
    return HttpResponse::json(200, { { "rules", scripts.toJson().size() } });
}

HttpResponse ControlApi::revoke(const HttpRequest &request)
{
    const std::optional<Json> body = jsonObjectBody(request);
    if (body && body->is_object()) {
        // Only the JSON value true counts, not 1 or "true". It is looked at first, so a body with
        // both keys revokes everything; with "all" false, the token is used.
        if (body->contains("all") && (*body)["all"] == true)
            return HttpResponse::json(200, { { "revoked", state.revokeAll() } });
        if (body->contains("token") && (*body)["token"].is_string()) {
            const int revoked
                = state.revoke(QByteArray::fromStdString((*body)["token"].get<std::string>()));
            // A negative result stands for an unknown token. Zero is a normal answer and is
            // reported as such.
            if (revoked < 0)
                return HttpResponse::error(404, QStringLiteral("unknown token"));
            return HttpResponse::json(200, { { "revoked", revoked } });
        }
    }
    return HttpResponse::error(
        400, QStringLiteral("expected {\"token\": text} or {\"all\": true}"));
}

HttpResponse ControlApi::code(const HttpRequest &request)
{
    if (request.method == "GET")
        return HttpResponse::json(200, { { "code", state.pairingCode().toStdString() } });
    if (request.method != "POST")
        return methodNotAllowed("GET, POST");
    const std::optional<Json> body = jsonObjectBody(request);
    if (!body || !body->is_object() || !body->contains("code") || !(*body)["code"].is_string())
        return HttpResponse::error(400, QStringLiteral("expected {\"code\": text}"));
    const QString newCode = QString::fromStdString((*body)["code"].get<std::string>());
    // The code is printed on its own line and typed by hand: no blanks at the
    // ends, no control characters.
    bool printable
        = !newCode.isEmpty() && newCode.size() <= maxCodeLength && newCode.trimmed() == newCode;
    // A single unprintable character spoils the code for good. Blanks inside are fine, so "AB 12"
    // passes and " AB12" does not. Characters outside the basic plane, such as most emoji, are
    // refused, because each half of a surrogate pair is tested by itself and is not printable.
    for (const QChar c : newCode)
        printable = printable && c.isPrint();
    if (!printable)
        return HttpResponse::error(400,
            QStringLiteral("the code must be 1 to %1 printable characters "
                           "without blanks at either end")
                .arg(maxCodeLength));
    state.setPairingCode(newCode);
    return HttpResponse::json(200, { { "code", newCode.toStdString() } });
}

HttpResponse ControlApi::outOfHours(const HttpRequest &request)
{
    // Reads the state again on each call, so GET, POST and DELETE share one form of answer and the
    // last two report what holds after the change. Without a wake time, nextWakeAt is null.
    const auto answer = [this] {
        const auto until = state.outOfHoursUntil();
        return HttpResponse::json(200,
            { { "outOfHours", until.has_value() },
                { "nextWakeAt",
                    until ? Json(until->toString(Qt::ISODate).toStdString()) : Json() } });
    };
    if (request.method == "GET")
        return answer();
    if (request.method == "DELETE") {
        state.setOutOfHoursUntil(std::nullopt);
        return answer();
    }
    if (request.method != "POST")
        return methodNotAllowed("GET, POST, DELETE");
    const std::optional<Json> body = jsonObjectBody(request);
    // Points into body, which must stay alive until the last use below. The key is checked first
    // because looking up a missing one in a const object is not allowed.
    const Json *wakeIn = body && body->is_object() && body->contains("wakeInSec")
        ? &(*body)["wakeInSec"]
        : nullptr;
    // The type is tested before the value is read, so 2.0 and "60" are refused. The upper limit is
    // 366 * 86,400 = 31,622,400. A number too large for qint64 turns negative when converted and
    // fails the lower limit.
    if (!wakeIn || !wakeIn->is_number_integer() || wakeIn->get<qint64>() < 1
        || wakeIn->get<qint64>() > maxWakeInSec)
        return HttpResponse::error(400,
            QStringLiteral("expected {\"wakeInSec\": a whole number from 1 to %1}")
                .arg(maxWakeInSec));
    // Whole seconds, in UTC: the wake time the player is told.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Dropping the milliseconds makes the stored time equal the text sent out, which has none: 60
    // seconds asked for at 12:00:00.750 give 12:01:00.
    const QDateTime start = QDateTime::fromSecsSinceEpoch(now.toSecsSinceEpoch(), Qt::UTC);
    state.setOutOfHoursUntil(start.addSecs(wakeIn->get<qint64>()));
    return answer();
}

// Shared by the play and heartbeat endpoints; handle passes in the log that belongs to the path.
HttpResponse ControlApi::eventLog(const HttpRequest &request, EventLog &log)
{
    if (request.method == "GET")
        return HttpResponse::json(200, log.readAll());
    if (request.method == "DELETE") {
        // A log that could not be cleared is reported, so the caller does not take old entries for
        // new ones.
        if (!log.clear())
            return HttpResponse::error(500, QStringLiteral("could not clear the log"));
        return HttpResponse::empty(204);
    }
    return methodNotAllowed("GET, DELETE");
}

HttpResponse ControlApi::shutdown()
{
    HttpResponse response = HttpResponse::json(200, { { "shutdown", true } });
    // No further request is expected on this connection, as the service quits after the answer.
    response.closeConnection = true;
    // Quit once the answer is out, from the event loop rather than from
    // inside the connection that is sending it.
    response.afterSend = [] { QTimer::singleShot(0, qApp, &QCoreApplication::quit); };
    return response;
}

} // namespace krova::devsvc
