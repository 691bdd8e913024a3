#include "folder_lock.h"

#include "private_storage.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace krova {

namespace {

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

qint64 pidIn(int fd)
{
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    bool ok = false;
    const qint64 pid = QByteArray(text, n).trimmed().toLongLong(&ok);
    return ok && pid > 0 ? pid : 0;
}

} // namespace

FolderLock::FolderLock(const QString &folder)
{
    if (!makePrivateFolder(folder)) {
        why = QStringLiteral("the folder cannot be made private to this user");
        return;
    }
    // The folder just checked, even if its name now leads elsewhere.
    const int folderFd = ::open(QFile::encodeName(QDir::cleanPath(folder)).constData(),
        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0) {
        why = QStringLiteral("the folder cannot be opened: ") + errorText(errno);
        return;
    }
    // Never waits: a pipe planted in its place must not hold the player.
    fd = ::openat(folderFd, QFile::encodeName(fileName).constData(),
        O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    const int openError = errno;
    ::close(folderFd);
    if (fd < 0) {
        why = QStringLiteral("its lock file cannot be opened: ") + errorText(openError);
        return;
    }
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        why = QStringLiteral("its lock file is not a file of this user");
        ::close(std::exchange(fd, -1));
        return;
    }
    int locked = -1;
    do
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            current = State::Taken;
            holderPid = pidIn(fd);
        } else {
            why = QStringLiteral("the lock cannot be taken: ") + errorText(error);
        }
        ::close(std::exchange(fd, -1));
        return;
    }
    current = State::Held;
    holderPid = ::getpid();
    // Only for whoever finds the folder taken: the lock itself is the flock,
    // so a write that fails costs nothing else.
    const QByteArray pid = QByteArray::number(holderPid) + '\n';
    [[maybe_unused]] const bool said = ::ftruncate(fd, 0) == 0
        && ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) == ssize_t(pid.size());
}

FolderLock::~FolderLock()
{
    // Closing the last descriptor lets the lock go.
    if (fd >= 0)
        ::close(fd);
}

} // namespace krova
