#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <memory>
#include <optional>
#include <utility>

struct mpv_handle;

namespace krova {

// A libmpv player with the options every video of the player needs: drawn
// through the render API, muted, no looping, the last frame kept at the end,
// certificates verified, nothing of mpv's own user interface. Null when
// libmpv refuses a required option.
//
// `wakeup` is libmpv's event callback, called from its threads with
// `wakeupContext`; `keepAlive` (what the context points into) is held until
// the player is terminated, since libmpv may call back until then. The last
// holder of the handle may be the render thread: the termination, which waits
// for mpv's threads, then runs on a worker, never on the thread that drew.
using MpvHandle = std::shared_ptr<mpv_handle>;
[[nodiscard]] MpvHandle createMpvPlayer(
    void (*wakeup)(void *), void *wakeupContext, std::shared_ptr<void> keepAlive);

// "Name: value" lines for http-header-fields, or none when a header could
// smuggle in another one or is no header at all.
[[nodiscard]] std::optional<QList<QByteArray>> headerLines(const QMap<QString, QString> &headers);

// A list option as a node array of strings: a single string would be split at
// every comma, and header values may hold commas.
int setStringList(mpv_handle *handle, const char *name, QList<QByteArray> strings);
int setKeyValues(
    mpv_handle *handle, const char *name, QList<std::pair<QByteArray, QByteArray>> pairs);

} // namespace krova
