#include "private_storage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace krova {

namespace {

constexpr mode_t folderMode = 0700;
constexpr mode_t fileMode = 0600;

QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

// A folder's name as open() takes it: a slash at its end would have it follow
// a symbolic link of that name.
QByteArray folderPath(const QString &folder)
{
    return QFile::encodeName(QDir::cleanPath(folder));
}

// An open descriptor with one owner.
class Descriptor
{
public:
    explicit Descriptor(int fd)
        : fd(fd)
    { }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    [[nodiscard]] int get() const { return fd; }
    int release() { return std::exchange(fd, -1); }

private:
    int fd;
};

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

// The folder itself, never what a symbolic link in its place points to, when
// it is a folder of this user; -1 otherwise.
int openOwnFolder(const QString &folder)
{
    Descriptor fd(
        ::open(folderPath(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info
    {
    };
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode)
        || info.st_uid != ::geteuid())
        return -1;
    return fd.release();
}

// Whether the open file is a regular file of this user; makes it owner-only.
bool isPrivateFile(int fd)
{
    struct stat info
    {
    };
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()
        && ((info.st_mode & 07777) == fileMode || ::fchmod(fd, fileMode) == 0);
}

// Opens the private file `path` with `flags`; -1 when it cannot be one. Never
// waits: a pipe planted in its place must not hold the player.
int openPrivate(const QString &path, int flags)
{
    const QFileInfo info(path);
    const Descriptor folder(openOwnFolder(info.absolutePath()));
    if (folder.get() < 0)
        return -1;
    Descriptor fd(::openat(folder.get(), nativePath(info.fileName()).constData(),
        flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, fileMode));
    if (fd.get() < 0 || !isPrivateFile(fd.get()))
        return -1;
    return fd.release();
}

} // namespace

FolderState privateFolderState(const QString &folder, WritableByOthers rule)
{
    const Descriptor fd(
        ::open(folderPath(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return errno == ENOENT ? FolderState::Absent : FolderState::Refused;
    struct stat info
    {
    };
    if (::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return FolderState::Refused;
    if (rule == WritableByOthers::Refuse && (info.st_mode & (S_IWGRP | S_IWOTH)))
        return FolderState::Refused;
    if ((info.st_mode & 07777) != folderMode && ::fchmod(fd.get(), folderMode) != 0)
        return FolderState::Refused;
    return FolderState::Usable;
}

bool makePrivateFolder(const QString &folder, WritableByOthers rule)
{
    switch (privateFolderState(folder, rule)) {
    case FolderState::Usable:
        return true;
    case FolderState::Refused:
        return false;
    case FolderState::Absent:
        break;
    }
    // Owner-only from the start: for a moment with the usual mode, a folder
    // others may enter could be given a link or a file of theirs.
    if (!QDir().mkpath(QFileInfo(QDir::cleanPath(folder)).path()))
        return false;
    if (::mkdir(folderPath(folder).constData(), folderMode) != 0 && errno != EEXIST)
        return false;
    return privateFolderState(folder, rule) == FolderState::Usable;
}

bool isPresent(const QString &path)
{
    struct stat info
    {
    };
    return ::lstat(nativePath(path).constData(), &info) == 0;
}

std::optional<FileIdentity> regularFileAt(const QString &path)
{
    struct stat info
    {
    };
    if (::lstat(nativePath(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return FileIdentity { quint64(info.st_dev), quint64(info.st_ino) };
}

bool makePrivateFile(const QString &path)
{
    const Descriptor fd(openPrivate(path, O_WRONLY | O_CREAT));
    return fd.get() >= 0;
}

std::optional<QByteArray> readPrivateFile(const QString &path)
{
    const Descriptor fd(openPrivate(path, O_RDONLY));
    if (fd.get() < 0)
        return std::nullopt;
    QByteArray content;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return content;
        content.append(buffer, n);
    }
}

std::optional<FileTail> readPrivateFileTail(const QString &path, qint64 maxBytes)
{
    const Descriptor fd(openPrivate(path, O_RDONLY));
    struct stat info
    {
    };
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0)
        return std::nullopt;
    FileTail tail;
    tail.whole = info.st_size <= maxBytes;
    const off_t from = tail.whole ? 0 : info.st_size - off_t(maxBytes);
    if (::lseek(fd.get(), from, SEEK_SET) != from)
        return std::nullopt;
    char buffer[65536];
    while (tail.bytes.size() < maxBytes) {
        const ssize_t n = ::read(fd.get(), buffer,
            size_t(std::min<qint64>(sizeof buffer, maxBytes - tail.bytes.size())));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        tail.bytes.append(buffer, n);
    }
    return tail;
}

bool replacePrivateFile(const QString &path, const QByteArray &content)
{
    PartialFile part(path);
    return part.isOpen() && part.write(content) && part.commit();
}

AppendFile::~AppendFile()
{
    close();
}

bool AppendFile::open(const QString &path)
{
    close();
    fd = openPrivate(path, O_WRONLY | O_APPEND | O_CREAT);
    return fd >= 0;
}

bool AppendFile::append(const QByteArray &bytes)
{
    return fd >= 0 && writeAll(fd, bytes);
}

bool AppendFile::truncate()
{
    return fd >= 0 && ::ftruncate(fd, 0) == 0;
}

bool AppendFile::flush()
{
    return fd >= 0 && ::fdatasync(fd) == 0;
}

void AppendFile::close()
{
    if (fd >= 0)
        ::close(std::exchange(fd, -1));
}

PartialFile::PartialFile(const QString &path)
{
    const QFileInfo info(path);
    name = nativePath(info.fileName());
    temporary = nativePath(info.fileName() + suffix);
    folder = openOwnFolder(info.absolutePath());
    if (folder < 0)
        return;
    // Whatever is in the way goes; one that cannot go fails the exclusive open.
    ::unlinkat(folder, temporary.constData(), 0);
    fd = ::openat(folder, temporary.constData(),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode);
    // The process's umask may have taken more than the others' rights.
    if (fd >= 0 && ::fchmod(fd, fileMode) != 0)
        discard();
}

PartialFile::~PartialFile()
{
    discard();
}

bool PartialFile::write(const QByteArray &bytes)
{
    return fd >= 0 && writeAll(fd, bytes);
}

QString PartialFile::contentsPath() const
{
    return fd >= 0 ? QStringLiteral("/proc/self/fd/%1").arg(fd) : QString();
}

bool PartialFile::flush()
{
    return fd >= 0 && ::fdatasync(fd) == 0;
}

bool PartialFile::commit()
{
    // close() reports what only the file system noticed late.
    if (!flush() || ::close(std::exchange(fd, -1)) != 0
        || ::renameat(folder, temporary.constData(), folder, name.constData()) != 0) {
        discard();
        return false;
    }
    // The rename itself must survive a power cut; the file is in place either way.
    ::fsync(folder);
    ::close(std::exchange(folder, -1));
    return true;
}

void PartialFile::discard()
{
    if (fd >= 0)
        ::close(std::exchange(fd, -1));
    if (folder >= 0) {
        ::unlinkat(folder, temporary.constData(), 0);
        ::close(std::exchange(folder, -1));
    }
}

} // namespace krova
