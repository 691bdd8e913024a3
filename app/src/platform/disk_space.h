#pragma once

#include <QString>
#include <functional>
#include <optional>

namespace krova {

// The size of the filesystem that holds a path, and what of it an
// unprivileged writer may still fill.
struct DiskSpace
{
    qint64 total = 0;
    qint64 available = 0;
};

// Asks the filesystem (statvfs); none when it cannot be asked. Any thread.
[[nodiscard]] std::optional<DiskSpace> diskSpaceAt(const QString &path);

// How the cache asks, so that a test can make the disk as full as it likes.
using DiskSpaceProbe = std::function<std::optional<DiskSpace>(const QString &path)>;

} // namespace krova
