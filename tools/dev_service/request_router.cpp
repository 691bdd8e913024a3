/*
 * Sends each request to whoever answers it and then, unless quiet, logs one line with the
 * resulting status. Outside /_dev the steps are: record, take a scripted rule, ask the screen
 * endpoints. A rule with a status replaces the screen answer; one without only alters it.
 */
#include "request_router.h"

#include "control_api.h"
#include "request_log.h"
#include "screen_api.h"
#include "script_book.h"

#include <cstdio>

namespace krova::devsvc {

RequestRouter::RequestRouter(
    RequestLog &requests, ScriptBook &scripts, ControlApi &control, ScreenApi &screens, bool quiet)
    : requests(requests)
    , scripts(scripts)
    , control(control)
    , screens(screens)
    , quiet(quiet)
{ }

HttpResponse RequestRouter::handle(const HttpRequest &request)
{
    HttpResponse response = route(request);
    logLine(request, response.status);
    return response;
}

HttpResponse RequestRouter::route(const HttpRequest &request)
{
    if (request.path == "/_dev" || request.path.startsWith("/_dev/"))
        return control.handle(request);

    requests.record(request);
    // take uses up one turn of a counted rule, so it may run only once per request.
    const std::optional<ScriptBook::Rule> rule = scripts.take(request);
    if (rule && rule->status)
        return ScriptBook::respond(*rule);

    // The endpoint does its work here, such as logging a heartbeat, even if the rule then delays
    // or cuts the answer.
    std::optional<HttpResponse> answer = screens.handle(request);
    HttpResponse response
        = answer ? std::move(*answer) : HttpResponse::error(404, QStringLiteral("not found"));
    if (rule)
        ScriptBook::modify(*rule, response);
    return response;
}

void RequestRouter::logLine(const HttpRequest &request, int status) const
{
    if (quiet)
        return;
    // Only method, path and status: headers carry tokens and are never logged.
    QByteArray path = request.path.left(200);
    for (char &c : path) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '?';
    }
    std::fprintf(stderr, "%s %s -> %d\n", request.method.constData(), path.constData(), status);
}

} // namespace krova::devsvc
