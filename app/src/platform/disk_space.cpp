/*
 * Reports a filesystem's total and available size in bytes through one statvfs call.
 */
#include "disk_space.h"

#include <QFile>
#include <sys/statvfs.h>

namespace krova {

std::optional<DiskSpace> diskSpaceAt(const QString &path)
{
    struct statvfs info
    {
    };
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    // Block counts become bytes here: 1000 blocks of 4096 make 4,096,000.
    const auto unit = qint64(info.f_frsize ? info.f_frsize : info.f_bsize);
    return DiskSpace { qint64(info.f_blocks) * unit, qint64(info.f_bavail) * unit };
}

} // namespace krova
