#pragma once

#include "scheduler.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace krova {

// One kind of error on one item (or on none: a failed poll), as the status
// page lists it.
struct ErrorRecord
{
    QString kind;
    QString itemId;
    // The item's type (IMAGE, VIDEO, ...); empty for errors of no item.
    QString itemKind;
    quint64 count = 0;
    Instant lastAt {};
};

// The item on screen, since it came on.
struct ShownItem
{
    QString id;
    QString mediaId;
    QString type;
    QString kind;
    Instant since {};
};

// What the player's state says at one moment: taken on the UI thread, small,
// and a plain value, so that it can be rendered on another thread. Holds
// nothing of the device token.
struct PlayerStatus
{
    QString version;
    qint64 uptimeSeconds = 0;
    bool paired = false;
    // "connecting", "online", "offline"; "none" before any player screen.
    QString link = QStringLiteral("none");
    std::optional<Instant> lastPollAt;
    // Integer revisions as integers; none before any program.
    std::optional<double> revision;
    bool revisionIsInteger = true;
    std::optional<qint64> itemCount;
    std::optional<ShownItem> onShow;
    // None until the screen first decided.
    std::optional<bool> displayAwake;
    // "held", "released" or "unavailable" (no wake-lock service bound).
    QString wakeLock = QStringLiteral("released");
    qint64 pendingPlays = 0;
    quint64 plays = 0;
    quint64 polls = 0;
    quint64 pollFailures = 0;
    // Counted per error kind and item kind.
    QList<ErrorRecord> errorTotals;
    // The latest first.
    QList<ErrorRecord> lastErrors;
};

// What the machine says: read from /proc, /sys and the file system, on
// whichever thread renders.
struct SystemFigures
{
    std::optional<qint64> cacheBytes;
    std::optional<qint64> freeBytes;
    std::optional<qint64> memoryBytes;
    std::optional<double> cpuTemperatureCelsius;
};

// Reads them: the size of `cacheFolder` (symbolic links not followed) and the
// space free on its file system, the proportional memory of this process and
// all its descendants (the web engine's processes), and the temperature of
// the CPU's thermal zone when /sys has one. Any thread.
[[nodiscard]] SystemFigures readSystemFigures(const QString &cacheFolder);
// The same, from folders given: `proc` and `thermal` stand for /proc and
// /sys/class/thermal.
[[nodiscard]] std::optional<qint64> treeMemoryBytes(const QString &proc, qint64 rootPid);
[[nodiscard]] std::optional<double> cpuTemperature(const QString &thermal);

// The status document (JSON) and the same figures in Prometheus's text
// format. Any thread.
[[nodiscard]] QByteArray statusJson(const PlayerStatus &status, const SystemFigures &system);
[[nodiscard]] QByteArray statusMetrics(const PlayerStatus &status, const SystemFigures &system);

} // namespace krova
