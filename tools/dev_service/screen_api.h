#pragma once

#include "http_message.h"

#include <optional>

namespace krova::devsvc {

class ContentStore;
class EventLog;
class ServiceState;

// The endpoints a player talks to: pairing, program, heartbeat, plays, media
// files and the rendered clock image. Everything but pairing needs a valid
// device token.
class ScreenApi
{
public:
    ScreenApi(ServiceState &state, ContentStore &content, EventLog &plays, EventLog &heartbeats);

    // nullopt when the path is none of ours.
    std::optional<HttpResponse> handle(const HttpRequest &request);

private:
    HttpResponse pair(const HttpRequest &request);
    HttpResponse program();
    HttpResponse heartbeat(const HttpRequest &request, const QString &screenId);
    HttpResponse plays(const HttpRequest &request, const QString &screenId);
    HttpResponse media(const HttpRequest &request);
    HttpResponse clock(const HttpRequest &request);
    [[nodiscard]] std::optional<QString> authorise(const HttpRequest &request) const;

    ServiceState &state;
    ContentStore &content;
    EventLog &playLog;
    EventLog &heartbeatLog;
};

} // namespace krova::devsvc
