#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace krova {

// Files only this user may read, for what the player keeps about its device:
// never reached through a symbolic link, always a regular file of this user,
// mode 0600, in a folder of mode 0700.

// Creates `folder` (and what leads to it) if need be and makes it owner-only.
bool makePrivateFolder(const QString &folder);
// The whole file; none when it is absent, not a regular file of this user, a
// symbolic link, or cannot be read. Makes it owner-only if it was not.
[[nodiscard]] std::optional<QByteArray> readPrivateFile(const QString &path);
// Replaces the file with `content` so that a power cut leaves the old file or
// the new one, never a mix: a new file beside it, flushed, renamed over it.
bool replacePrivateFile(const QString &path, const QByteArray &content);
// Whether the open file is a regular file of this user; makes it owner-only.
[[nodiscard]] bool isPrivateFile(int fd);
// Writes all of `bytes`, through short writes and interruptions.
bool writeAll(int fd, const QByteArray &bytes);

} // namespace krova
