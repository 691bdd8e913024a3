/*
 * Reads and replaces whole files through raw descriptors. readPrivateFile() opens first and has
 * isPrivateFile() check the descriptor, so the check and the reads concern the same file.
 * replacePrivateFile() fills a sibling with writeAll() and renames it over the target.
 */
#include "private_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krova {

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // After a short write, say 4096 of 10000 bytes, the next round offers the remaining 5904.
        written += n;
    }
    return true;
}

bool isPrivateFile(int fd)
{
    struct stat info
    {
    };
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()
        && ::fchmod(fd, 0600) == 0;
}

bool makePrivateFolder(const QString &folder)
{
    return QDir().mkpath(folder) && ::chmod(QFile::encodeName(folder).constData(), 0700) == 0;
}

std::optional<QByteArray> readPrivateFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<QByteArray> content;
    if (isPrivateFile(fd)) {
        // Engaged before the first read, so an empty file gives an empty array, not none.
        content.emplace();
        char buffer[65536];
        while (true) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                content.reset();
            if (n <= 0)
                break;
            content->append(buffer, n);
        }
    }
    ::close(fd);
    return content;
}

bool replacePrivateFile(const QString &path, const QByteArray &content)
{
    const QByteArray target = QFile::encodeName(path);
    // Beside the target, since rename() cannot cross file systems; a leftover is removed because
    // O_EXCL refuses an existing name.
    const QByteArray temporary = target + ".new";
    ::unlink(temporary.constData());
    const int fd
        = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Flushed before the rename, or a power cut could leave the target's name on incomplete
    // content.
    const bool written = writeAll(fd, content) && ::fdatasync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.constData(), target.constData()) != 0) {
        ::unlink(temporary.constData());
        return false;
    }
    // The rename itself must survive a power cut.
    const int folder = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new content is already in place, so a failure here does not change the result.
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

} // namespace krova
