#pragma once

#include <QString>
#include <functional>

namespace krova {

// Whether the file at `path` is a whole audio or video file: its container
// opens, every packet reads, and the packets reach the length the container
// states. A copy cut short by a connection that ended early fails, so does
// one whose index never came. Reads the whole file without decoding it, so
// bytes that are wrong in place are left for the player to find; for a
// worker thread.
[[nodiscard]] bool isWholeMedia(const QString &path);

// How the cache asks, so that a test can judge a body without real media.
using WholeMediaCheck = std::function<bool(const QString &path)>;

} // namespace krova
