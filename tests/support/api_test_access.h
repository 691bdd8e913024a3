#pragma once

#include "api.h"
#include "platform/http_client.h"

#include <QNetworkReply>

namespace krova {

// Reaches the parts of KrovaApi that only pairing uses.
class KrovaApiTestAccess
{
public:
    static void saveToken(KrovaApi &api, const QString &token) { api._saveToken(token); }
    static std::optional<QString> deviceToken(const KrovaApi &api) { return api.deviceToken; }

    // True when no request of `api` waits for its answer any more: every reply
    // has been read and deleted. The coroutines awaiting a reply resume inside
    // its finished signal and the reply is deleted later, from the event loop,
    // so what they did with the answer up to their next wait has run by then.
    // Only meaningful once the requests of interest have been sent.
    static bool answersHandled(const KrovaApi &api) { return repliesWaiting(api) == 0; }
    // Requests of `api` sent and not yet handled; a request is counted from
    // the moment it was made.
    static qsizetype repliesWaiting(const KrovaApi &api)
    {
        return api.http->findChildren<QNetworkReply *>().size();
    }
};

} // namespace krova
