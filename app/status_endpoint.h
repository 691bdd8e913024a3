#pragma once

#include "status_server.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>

class QQuickWindow;

namespace krova {

class CompositionRoot;

// The status endpoint's settings from the environment, as the unit's
// environment file gives them:
//   KROVA_STATUS_PORT         the port (default 9480); 0 or "off": no endpoint
//   KROVA_STATUS_ADDRESS      the address listened on (default 127.0.0.1)
//   KROVA_STATUS_SECRET_FILE  an owner-only file holding the bearer secret
// Off loopback a secret is required and TLS is used, with the identity kept in
// `dataFolder`. None when the endpoint is off, or, with `problem` set, when
// the settings are refused.
struct StatusEndpointSettings
{
    static constexpr quint16 defaultPort = 9480;
    static constexpr qsizetype minSecretLength = 16;

    [[nodiscard]] static std::optional<StatusServerSettings> fromEnvironment(
        const std::function<QString(const char *)> &variable, const QString &dataFolder,
        QString *problem);
};

// The secret in `path` when it is a regular file of this user that nobody
// else may read, and holds at least minSecretLength characters (surrounding
// white space aside); none, with `problem` set, otherwise.
[[nodiscard]] std::optional<QByteArray> readSecretFile(const QString &path, QString *problem);

// Starts the endpoint for the player in `window` as the environment says,
// printing one line on `out` where it listens or why it does not. A screen
// plays on either way. None when it is not started.
[[nodiscard]] std::unique_ptr<StatusServer> startStatusEndpoint(
    CompositionRoot &root, QQuickWindow *window, std::ostream &out);

} // namespace krova
