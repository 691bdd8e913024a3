#include "media_cache.h"

#include "http_client.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QUrl>
#include <array>
#include <cerrno>
#include <coroutine>
#include <cstdio>
#include <fcntl.h>
#include <qcoro/qcorosignal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krova {

namespace {

constexpr int maxRedirects = 10;
// Bounds what Qt buffers ahead of our writes; the body never sits in memory whole.
constexpr qint64 chunkBytes = 1024 * 1024;
// Aborts a transfer after this long without a byte, so that a stalled
// connection does not hold its key in the download table for ever.
constexpr int stallTimeoutMs = 60'000;

using NetworkPtr = std::unique_ptr<QNetworkAccessManager, DeleteLater>;
// Deleting an unfinished reply cancels its transfer, so an unread body stops
// arriving. (abort() would do it at once, but not from inside the reply's
// own signals, where Qt then reports its error twice.)
using ReplyPtr = std::unique_ptr<QNetworkReply, DeleteLater>;

// Resumes the waiting coroutine at the reply's next step: headers, body bytes
// or its end. Ready at once when the reply has finished.
class ReplyProgress
{
public:
    explicit ReplyProgress(QNetworkReply *reply)
        : reply(reply)
    { }
    bool await_ready() const noexcept { return reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> waiter)
    {
        const auto resume = [this, waiter] {
            for (const QMetaObject::Connection &connection : connections)
                QObject::disconnect(connection);
            waiter.resume();
        };
        connections = { QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, resume),
            QObject::connect(reply, &QNetworkReply::readyRead, reply, resume),
            QObject::connect(reply, &QNetworkReply::finished, reply, resume) };
    }
    void await_resume() const noexcept { }

private:
    QNetworkReply *reply;
    std::array<QMetaObject::Connection, 3> connections;
};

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

bool isWebAddress(const QUrl &url)
{
    return url.isValid() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<int> statusOf(const QNetworkReply &reply)
{
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? std::optional(status.toInt()) : std::nullopt;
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

QNetworkAccessManager *newNetwork()
{
    auto *network = new QNetworkAccessManager;
    network->setCookieJar(new NoCookieJar(network));
    network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    network->setStrictTransportSecurityEnabled(false);
    network->setTransferTimeout(stallTimeoutMs);
    return network;
}

// Sends the GET and follows redirects by hand: `headers` go only to hops on
// the origin of the first address, so a credential never reaches another
// host, and https never falls back to http. Yields the reply once its status
// is known, or null when no answer came or a redirect was refused.
QCoro::Task<ReplyPtr> openResponse(
    QNetworkAccessManager *network, QUrl url, QMap<QString, QString> headers, QSslConfiguration tls)
{
    const QUrl first = url;
    for (int hop = 0;; ++hop) {
        QNetworkRequest request(url);
        request.setSslConfiguration(tls);
        if (sameOrigin(url, first)) {
            for (auto header = headers.cbegin(); header != headers.cend(); ++header)
                request.setRawHeader(header.key().toUtf8(), header.value().toUtf8());
        }
        // The length test counts the bytes as sent; decompression would change them.
        request.setRawHeader("Accept-Encoding", "identity");

        ReplyPtr reply(network->get(request));
        reply->setReadBufferSize(chunkBytes);
        while (!reply->isFinished() && !statusOf(*reply))
            co_await ReplyProgress(reply.get());
        const std::optional<int> status = statusOf(*reply);
        if (!status)
            co_return ReplyPtr();

        const QByteArray location = reply->rawHeader("Location");
        if (!isRedirect(*status) || location.isEmpty())
            co_return reply;
        if (hop == maxRedirects)
            co_return ReplyPtr();
        const QUrl next = url.resolved(QUrl::fromEncoded(location));
        if (!isWebAddress(next)
            || (url.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https")))
            co_return ReplyPtr();
        url = next;
    }
}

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
    QSslConfiguration tls;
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
    // This download's own client; released on every path with the frame.
    const NetworkPtr network(newNetwork());
    if (exists(finalPath) || !state->makeDir())
        co_return;
    const QUrl url(item->absoluteSrc(state->origin), QUrl::StrictMode);
    if (!isWebAddress(url))
        co_return;

    const ReplyPtr reply
        = co_await openResponse(network.get(), url, std::move(headers), state->tls);
    // Anything but 200 writes nothing and leaves the body unread.
    if (!reply || statusOf(*reply) != 200)
        co_return;

    PartialFile part(partPath);
    bool ok = part.isOpen();
    qint64 count = 0;
    while (ok) {
        if (reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->read(chunkBytes);
            ok = part.write(chunk);
            count += chunk.size();
        } else if (reply->isFinished()) {
            break;
        } else {
            co_await ReplyProgress(reply.get());
        }
    }
    ok = ok && reply->error() == QNetworkReply::NoError;
    ok = part.close() && ok;

    const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
    const bool whole = count > 0 && (!declared.isValid() || declared.toLongLong() == count);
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

MediaCache::MediaCache(QString directory, const TrustConfig &trust)
    : state(std::make_shared<State>(
        State { std::move(directory), trust.serviceOrigin(), trust.tls(), {} }))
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

QCoro::Task<std::optional<QString>> MediaCache::cached(ProgramItemPtr item)
{
    const std::shared_ptr<State> shared = state;
    if (!item || shared->dirState() != DirState::Usable)
        co_return std::nullopt;
    const QString path = shared->dir + u'/' + shared->keyFor(*item);
    if (!isRegularFile(path))
        co_return std::nullopt;
    co_return path;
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
