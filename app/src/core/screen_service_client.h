#pragma once

#include "models.h"
#include "play_event.h"

#include <QByteArray>
#include <QList>
#include <optional>
#include <qcoro/qcorotask.h>

class QObject;

namespace krova {

// What playing asks of the screen service: the program, the heartbeat and the
// play log, under the device token held. KrovaApi is the one in the player;
// tests script their own.
class ScreenServiceClient
{
public:
    virtual ~ScreenServiceClient() = default;

    // A request whose `owner` is given ends, with a failure, when the owner is
    // destroyed: that is how a caller cancels it. Both fail with
    // UnauthorizedException when the service rejects the token.
    virtual QCoro::Task<ProgramPtr> fetchProgram(QObject *owner = nullptr) = 0;
    virtual QCoro::Task<> heartbeat(
        std::optional<bool> kiosk = std::nullopt, QObject *owner = nullptr)
        = 0;
    // Never fails. Completes with true when the batch reached the service (any
    // HTTP answer but a gateway's 502, 503 or 504), false when it did not.
    virtual QCoro::Task<bool> postPlays(QList<PlayEvent> events) = 0;

    // True when a token of at least one character is held.
    [[nodiscard]] virtual bool isPaired() const = 0;
    // tokenTagOf() the token held; empty when none is held.
    [[nodiscard]] virtual QByteArray tokenTag() const = 0;
};

} // namespace krova
