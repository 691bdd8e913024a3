#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

namespace krova {

using PlayTime = std::chrono::sys_time<std::chrono::microseconds>;

// One entry of the play log: an item put on show.
struct PlayEvent
{
    QString mediaId;
    QString name;
    QString kind;
    PlayTime playedAt;
    std::optional<qint64> durationMs;

    // mediaId, name, kind, playedAt, durationMs: in that order, as the
    // service reads them.
    [[nodiscard]] nlohmann::ordered_json toJson() const;
};

// "2025-03-01T06:30:00.123Z", with three more digits only when the
// microseconds are not zero.
[[nodiscard]] QString formatPlayedAt(PlayTime time);

// Names a device token without revealing it, so that play events can be bound
// to the token they were recorded under; empty for an empty token. Journals on
// disk hold these tags, so the value never changes between versions.
[[nodiscard]] QByteArray tokenTagOf(const QString &token);

} // namespace krova
