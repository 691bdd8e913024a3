#pragma once

#include "http_message.h"

namespace krova::devsvc {

class EventLog;
class RequestLog;
class ScriptBook;
class ServiceState;

// The /_dev/ endpoints with which tests and demos steer the service. Every
// call must carry "X-Krova-Admin" with the contents of DATA/admin.token
// (403 otherwise).
//   POST/GET/DELETE /_dev/script      add rules (object or list) / list / clear (see ScriptBook)
//   GET/DELETE      /_dev/requests    recorded requests / forget them
//   POST            /_dev/revoke      {"token": "..."} or {"all": true}
//   GET/POST        /_dev/code        {"code": "..."}: read or set the pairing code
//   GET/DELETE      /_dev/plays       play events received / empty the log
//   GET/DELETE      /_dev/heartbeats  heartbeats received / empty the log
//   GET             /_dev/screens     paired screens (no tokens)
//   GET/POST/DELETE /_dev/out-of-hours  read / {"wakeInSec": N}: serve an empty program
//                                     that wakes the screen N seconds from now / back to the
//                                     program
//   POST            /_dev/shutdown    answer, then exit with status 0
class ControlApi
{
public:
    ControlApi(ServiceState &state, ScriptBook &scripts, RequestLog &requests, EventLog &plays,
        EventLog &heartbeats);

    HttpResponse handle(const HttpRequest &request);

private:
    HttpResponse script(const HttpRequest &request);
    HttpResponse revoke(const HttpRequest &request);
    HttpResponse code(const HttpRequest &request);
    HttpResponse eventLog(const HttpRequest &request, EventLog &log);
    HttpResponse outOfHours(const HttpRequest &request);
    HttpResponse shutdown();

    ServiceState &state;
    ScriptBook &scripts;
    RequestLog &requests;
    EventLog &playLog;
    EventLog &heartbeatLog;
};

} // namespace krova::devsvc
