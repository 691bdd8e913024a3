#include "media_cache.h"

#include "errors.h"
#include "http_client.h"
#include "private_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QUrl>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <qcoro/qcorosignal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krova {

namespace {

// Bounds each write; the body never sits in memory whole.
constexpr qint64 chunkBytes = 1024 * 1024;

QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

bool exists(const QString &path)
{
    struct stat info;
    return ::lstat(nativePath(path).constData(), &info) == 0;
}

// A symbolic link does not count, whatever it points to.
bool isRegularFile(const QString &path)
{
    struct stat info;
    return ::lstat(nativePath(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

void removeQuietly(const QString &path)
{
    ::unlink(nativePath(path).constData());
}

// Text, pages and playlists are never a video file to keep.
bool isMediaType(const QByteArray &contentType)
{
    const QByteArray type = contentType.split(';').first().trimmed().toLower();
    return !type.startsWith("text/") && !type.contains("html") && !type.contains("mpegurl")
        && !type.contains("xml") && !type.contains("json");
}

enum class DirState
{
    Absent,
    Usable,
    Refused
};

// The partial file: emptied, owner-only, never reached through a symbolic
// link, and closed on every path.
class PartialFile
{
public:
    explicit PartialFile(const QString &path)
        : fd(::open(nativePath(path).constData(),
            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR))
    { }
    ~PartialFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
    PartialFile(const PartialFile &) = delete;
    PartialFile &operator=(const PartialFile &) = delete;

    [[nodiscard]] bool isOpen() const { return fd >= 0; }

    bool write(const QByteArray &bytes)
    {
        const char *data = bytes.constData();
        qsizetype left = bytes.size();
        while (left > 0) {
            const ssize_t written = ::write(fd, data, size_t(left));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return false;
            data += written;
            left -= written;
        }
        return true;
    }

    // Whether everything written reached the file system.
    bool close()
    {
        const int result = ::close(std::exchange(fd, -1));
        return result == 0;
    }

private:
    int fd;
};

} // namespace

QCoro::Task<> MediaDownload::untilFinished()
{
    const auto self = shared_from_this(); // alive while anybody waits
    if (!done)
        co_await qCoro(this, &MediaDownload::finished);
}

void MediaDownload::finish()
{
    if (done)
        return;
    done = true;
    emit finished();
}

// Shared with the downloads in progress, which may outlive the cache.
struct MediaCache::State
{
    QString dir;
    QString origin;
    // Downloads that outlive the client fail at their next step.
    QPointer<HttpClient> http;
    QHash<QString, MediaDownloadPtr> inFlight;

    [[nodiscard]] QString keyFor(const ProgramItem &item) const
    {
        return MediaCache::keyFor(item.mediaId(), item.absoluteSrc(origin));
    }
    [[nodiscard]] DirState dirState() const;
    [[nodiscard]] bool makeDir() const;
};

QCoro::Task<> MediaCache::track(std::shared_ptr<State> state, MediaDownloadPtr running,
    ProgramItemPtr item, QString key, QMap<QString, QString> headers)
{
    try {
        co_await download(state, std::move(item), key, std::move(headers));
    } catch (...) {
        // Nobody is told the outcome; a later cached() finds the file or not.
    }
    if (state->inFlight.value(key) == running)
        state->inFlight.remove(key);
    running->finish();
}

QCoro::Task<> MediaCache::download(
    std::shared_ptr<State> state, ProgramItemPtr item, QString key, QMap<QString, QString> headers)
{
    const QString finalPath = state->dir + u'/' + key;
    const QString partPath = finalPath + QStringLiteral(".part");
    if (exists(finalPath) || !state->makeDir() || !state->http)
        co_return;

    HttpClient::Request request;
    request.url = QUrl(item->absoluteSrc(state->origin), QUrl::StrictMode);
    // Only for the origin of the item's own address, never across a redirect to another.
    request.credentialOrigin = request.url;
    for (auto header = headers.cbegin(); header != headers.cend(); ++header)
        request.credential.emplaceBack(header.key().toUtf8(), header.value().toUtf8());
    const std::unique_ptr<HttpStream> response = co_await state->http->stream(std::move(request));
    // Anything but 200 writes nothing and leaves the body unread, and so does
    // a page or a playlist: an error page served as 200 would otherwise fail
    // every showing from disk until the item leaves the program.
    if (response->status() != 200 || !isMediaType(response->contentType()))
        co_return;

    PartialFile part(partPath);
    bool ok = part.isOpen();
    qint64 count = 0;
    try {
        while (ok) {
            const QByteArray chunk = co_await response->read(chunkBytes);
            if (chunk.isEmpty())
                break;
            ok = part.write(chunk);
            count += chunk.size();
        }
    } catch (const NetworkError &) {
        ok = false;
    }
    ok = part.close() && ok;

    const std::optional<qint64> declared = response->declaredLength();
    const bool whole = count > 0 && (!declared || *declared == count);
    // The folder is checked again: the transfer took time.
    if (ok && whole && state->dirState() == DirState::Usable
        && std::rename(nativePath(partPath).constData(), nativePath(finalPath).constData()) == 0)
        co_return;
    removeQuietly(partPath);
}

DirState MediaCache::State::dirState() const
{
    const QByteArray path = nativePath(dir);
    struct stat info;
    if (::lstat(path.constData(), &info) != 0)
        return errno == ENOENT ? DirState::Absent : DirState::Refused;
    // Anybody else who can write in it could plant links to our files there.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()
        || (info.st_mode & (S_IWGRP | S_IWOTH)))
        return DirState::Refused;
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) && ::chmod(path.constData(), S_IRWXU) != 0)
        return DirState::Refused;
    return DirState::Usable;
}

bool MediaCache::State::makeDir() const
{
    switch (dirState()) {
    case DirState::Usable:
        return true;
    case DirState::Refused:
        return false;
    case DirState::Absent:
        break;
    }
    // Owner-only from the start: the parents are the system's temporary folder.
    if (!QDir().mkpath(QFileInfo(dir).path()))
        return false;
    if (::mkdir(nativePath(dir).constData(), S_IRWXU) != 0 && errno != EEXIST)
        return false;
    return dirState() == DirState::Usable;
}

MediaCache::MediaCache(QString directory, const TrustConfig &trust, HttpClient &http)
    : state(
        std::make_shared<State>(State { std::move(directory), trust.serviceOrigin(), &http, {} }))
{ }

MediaCache::~MediaCache() = default;

QString MediaCache::keyFor(const ProgramItem &item) const
{
    return state->keyFor(item);
}

QString MediaCache::keyFor(QStringView mediaId, QStringView absoluteSrc)
{
    // 32-bit FNV-1a over UTF-16 code units; unsigned arithmetic wraps as the hash requires.
    quint32 hash = 2166136261u;
    for (const QChar unit : absoluteSrc) {
        hash ^= unit.unicode();
        hash *= 16777619u;
    }

    QString key;
    key.reserve(mediaId.size() + 14);
    for (const QChar c : mediaId) {
        const char16_t u = c.unicode();
        if ((u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')
            || u == u'-')
            key.append(c);
    }
    key += u'-' + QString::number(hash, 16) + QStringLiteral(".mp4");
    return key;
}

QString MediaCache::directory() const
{
    return state->dir;
}

bool MediaCache::isDirectoryUsable() const
{
    return state->dirState() != DirState::Refused;
}

QCoro::Task<std::optional<CachedFile>> MediaCache::cached(ProgramItemPtr item)
{
    const std::shared_ptr<State> shared = state;
    if (!item || shared->dirState() != DirState::Usable)
        co_return std::nullopt;
    const QString path = shared->dir + u'/' + shared->keyFor(*item);
    struct stat info;
    // A symbolic link does not count, whatever it points to.
    if (::lstat(nativePath(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        co_return std::nullopt;
    co_return CachedFile { path, quint64(info.st_dev), quint64(info.st_ino) };
}

void MediaCache::discard(const ProgramItem &item, const CachedFile &file)
{
    const QString key = state->keyFor(item);
    const QString path = state->dir + u'/' + key;
    if (file.path != path || state->inFlight.contains(key) || state->dirState() != DirState::Usable)
        return;
    struct stat info;
    if (::lstat(nativePath(path).constData(), &info) != 0 || !S_ISREG(info.st_mode)
        || quint64(info.st_dev) != file.device || quint64(info.st_ino) != file.inode)
        return;
    removeQuietly(path);
}

QString MediaCache::imageKeyFor(const QString &videoKey)
{
    return videoKey.chopped(4) + QStringLiteral(".image");
}

void MediaCache::keepImage(const ProgramItem &item, const QByteArray &bytes)
{
    if (!state->makeDir())
        return;
    replacePrivateFile(state->dir + u'/' + imageKeyFor(state->keyFor(item)), bytes);
}

std::optional<QByteArray> MediaCache::lastImage(const ProgramItem &item) const
{
    if (state->dirState() != DirState::Usable)
        return std::nullopt;
    return readPrivateFile(state->dir + u'/' + imageKeyFor(state->keyFor(item)));
}

QCoro::Task<> MediaCache::prune(QList<ProgramItemPtr> items)
{
    const std::shared_ptr<State> shared = state;
    if (shared->dirState() != DirState::Usable)
        co_return;
    QSet<QString> keep;
    for (const ProgramItemPtr &item : std::as_const(items)) {
        if (item && item->kind() == u"file" && item->type() == u"VIDEO")
            keep.insert(shared->keyFor(*item));
        else if (item && item->kind() != u"embed")
            keep.insert(imageKeyFor(shared->keyFor(*item)));
    }
    // A snapshot: deleting while reading the folder could skip entries.
    const QStringList names
        = QDir(shared->dir)
              .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDir::NoSort);
    for (const QString &name : names) {
        const QString path = shared->dir + u'/' + name;
        if (!isRegularFile(path))
            continue;
        // A partial file goes and stays with its complete file.
        const QString key = name.endsWith(u".part") ? name.chopped(5) : name;
        if (!keep.contains(key) && !shared->inFlight.contains(key))
            removeQuietly(path);
    }
}

MediaDownloadPtr MediaCache::warm(ProgramItemPtr item, QMap<QString, QString> headers)
{
    const QString key = item ? state->keyFor(*item) : QString();
    if (MediaDownloadPtr running = state->inFlight.value(key))
        return running;
    auto started = std::make_shared<MediaDownload>(MediaDownload::Key {});
    if (!item || state->dirState() == DirState::Refused) {
        started->finish();
        return started;
    }
    // Entered before the download starts, since it may end without waiting.
    state->inFlight.insert(key, started);
    track(state, started, std::move(item), key, std::move(headers));
    return started;
}

} // namespace krova
