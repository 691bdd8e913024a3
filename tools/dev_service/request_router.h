#pragma once

#include "http_message.h"

namespace krova::devsvc {

class ControlApi;
class RequestLog;
class ScreenApi;
class ScriptBook;

// Decides who answers a request: the control API for /_dev/, otherwise a
// scripted rule if one applies, otherwise the screen endpoints. Records every
// request that is not for the control API, scripted or not.
class RequestRouter
{
public:
    RequestRouter(RequestLog &requests, ScriptBook &scripts, ControlApi &control,
        ScreenApi &screens, bool quiet);

    HttpResponse handle(const HttpRequest &request);

private:
    HttpResponse route(const HttpRequest &request);
    void logLine(const HttpRequest &request, int status) const;

    RequestLog &requests;
    ScriptBook &scripts;
    ControlApi &control;
    ScreenApi &screens;
    bool quiet;
};

} // namespace krova::devsvc
