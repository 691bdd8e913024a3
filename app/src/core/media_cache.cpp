#include "media_cache.h"

#include "errors.h"
#include "http_client.h"
#include "private_storage.h"
#include "scheduler.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSet>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

namespace krova {

namespace {

// Bounds each write; the body never sits in memory whole.
constexpr qint64 chunkBytes = 1024 * 1024;

// Text, pages and playlists are never a video file to keep.
bool isMediaType(const QByteArray &contentType)
{
    const QByteArray type = contentType.split(';').first().trimmed().toLower();
    return !type.startsWith("text/") && !type.contains("html") && !type.contains("mpegurl")
        && !type.contains("xml") && !type.contains("json");
}

// For a worker thread. A function, not a lambda that holds the file: GCC 12
// ends such a lambda's captures too early when it is made inside co_await.
bool flushToDisk(std::shared_ptr<PartialFile> file)
{
    return file->flush();
}

bool isWholeCopy(WholeMediaCheck check, std::shared_ptr<PartialFile> file)
{
    return check(file->contentsPath());
}

// What one download has brought, and the object whose end gives it up.
struct Pace
{
    qint64 received = 0;
    qint64 atLastLook = 0;
    std::unique_ptr<QObject> owner = std::make_unique<QObject>();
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
    Scheduler *clock;
    CacheLimits limits;
    QHash<QString, MediaDownloadPtr> inFlight;

    std::optional<SteadyInstant> lastFloorLine;

    // Whether `more` bytes still leave the filesystem its floor; no when it
    // cannot say. Caching would otherwise stop without a trace: one line an
    // hour says that videos play from the network, and why.
    [[nodiscard]] bool roomFor(qint64 more)
    {
        const std::optional<DiskSpace> space = limits.space(dir);
        const qint64 floor = space
            ? std::max(limits.floorBytes, space->total / 100 * qint64(limits.floorPercent))
            : 0;
        if (space && space->available - more >= floor)
            return true;
        const SteadyInstant now = clock->steadyNow();
        if (!lastFloorLine || now - *lastFloorLine >= std::chrono::hours(1)) {
            lastFloorLine = now;
            if (space)
                qWarning("Videos play from the network: the media cache keeps %lld MiB of its "
                         "filesystem free, and %lld MiB are.",
                    floor >> 20, std::max<qint64>(space->available, 0) >> 20);
            else
                qWarning("Videos play from the network: the media cache cannot tell how much of "
                         "its filesystem is free.");
        }
        return false;
    }

    [[nodiscard]] QString keyFor(const ProgramItem &item) const
    {
        return MediaCache::keyFor(item.mediaId(), item.absoluteSrc(origin));
    }
    // Its files are handed to the video player by name: nothing anybody else
    // could have put there may be found in it.
    [[nodiscard]] FolderState dirState() const
    {
        return privateFolderState(dir, WritableByOthers::Refuse);
    }
    [[nodiscard]] bool makeDir() const { return makePrivateFolder(dir, WritableByOthers::Refuse); }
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
    if (isPresent(finalPath) || !state->makeDir() || !state->http || !state->roomFor(0))
        co_return;

    HttpClient::Request request;
    request.url = QUrl(item->absoluteSrc(state->origin), QUrl::StrictMode);
    // Only for the origin of the item's own address, never across a redirect to another.
    request.credentialOrigin = request.url;
    for (auto header = headers.cbegin(); header != headers.cend(); ++header)
        request.credential.emplaceBack(header.key().toUtf8(), header.value().toUtf8());
    // A transfer that keeps moving, however slowly, never stalls: each window
    // must bring its share, or the transfer is given up. Its owner goes at
    // the next turn rather than inside the timer, since that ends the transfer.
    const auto pace = std::make_shared<Pace>();
    request.owner = pace->owner.get();
    const qint64 perWindow = state->limits.minBytesPerSecond * state->limits.rateWindow.count();
    const std::unique_ptr<Timer> paceWatch = state->clock->periodic(
        std::chrono::duration_cast<std::chrono::milliseconds>(state->limits.rateWindow),
        [pace, perWindow] {
            if (pace->received - pace->atLastLook < perWindow)
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [pace] { pace->owner.reset(); },
                    Qt::QueuedConnection);
            pace->atLastLook = pace->received;
        });
    const std::unique_ptr<HttpStream> response = co_await state->http->stream(std::move(request));
    // Anything but 200 writes nothing and leaves the body unread, and so does
    // a page or a playlist: an error page served as 200 would otherwise fail
    // every showing from disk until the item leaves the program.
    if (response->status() != 200 || !isMediaType(response->contentType()))
        co_return;
    // The answer says how much there is to come: more than a file may take
    // or the disk can spare is not begun, and a span of the file is not the file.
    const std::optional<qint64> declared = response->declaredLength();
    const std::optional<HttpStream::Range> &range = response->contentRange();
    if (declared && (*declared > state->limits.fileBytes || !state->roomFor(*declared)))
        co_return;
    if (range && (range->first != 0 || !range->total || range->last + 1 != *range->total))
        co_return;

    // Shared with the worker that flushes it; whatever is not committed goes with it.
    const auto part = std::make_shared<PartialFile>(finalPath);
    bool ok = part->isOpen();
    qint64 count = 0;
    try {
        while (ok) {
            const QByteArray chunk = co_await response->read(chunkBytes);
            if (chunk.isEmpty())
                break;
            count += chunk.size();
            pace->received = count;
            // An endless body ends here, and so does one that would eat the floor.
            ok = count <= state->limits.fileBytes && state->roomFor(chunk.size())
                && part->write(chunk);
        }
    } catch (const NetworkError &) {
        ok = false;
    }

    // The length the answer stated, by Content-Length or Content-Range, must
    // have come. A body that states none may have ended with its connection
    // too soon: it is kept only when the demuxers read it through to the
    // length its container states.
    const bool stated = declared || range;
    const bool whole
        = count > 0 && (!declared || *declared == count) && (!range || *range->total == count);
    // A whole video takes a while to reach the disk and to read through: not
    // on the UI thread.
    if (ok && whole)
        ok = co_await QtConcurrent::run(flushToDisk, part);
    if (ok && whole && !stated)
        ok = co_await QtConcurrent::run(isWholeCopy, state->limits.wholeMedia, part);
    // A body that states no length never takes the place of a copy that
    // may be whole, should one have come meanwhile.
    if (!stated && isPresent(finalPath))
        ok = false;
    // The folder is checked again: the transfer took time.
    if (ok && whole && state->dirState() == FolderState::Usable)
        part->commit();
}

MediaCache::MediaCache(QString directory, const TrustConfig &trust, HttpClient &http,
    Scheduler &clock, CacheLimits limits)
    : state(std::make_shared<State>(State {
        std::move(directory), trust.serviceOrigin(), &http, &clock, std::move(limits), {}, {} }))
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
    return state->dirState() != FolderState::Refused;
}

QCoro::Task<std::optional<CachedFile>> MediaCache::cached(ProgramItemPtr item)
{
    const std::shared_ptr<State> shared = state;
    if (!item || shared->dirState() != FolderState::Usable)
        co_return std::nullopt;
    const QString path = shared->dir + u'/' + shared->keyFor(*item);
    const std::optional<FileIdentity> file = regularFileAt(path);
    if (!file)
        co_return std::nullopt;
    co_return CachedFile { path, file->device, file->inode };
}

void MediaCache::discard(const ProgramItem &item, const CachedFile &file)
{
    const QString key = state->keyFor(item);
    const QString path = state->dir + u'/' + key;
    if (file.path != path || state->inFlight.contains(key)
        || state->dirState() != FolderState::Usable)
        return;
    if (regularFileAt(path) != FileIdentity { file.device, file.inode })
        return;
    QFile::remove(path);
}

QString MediaCache::imageKeyFor(const QString &videoKey)
{
    return videoKey.chopped(4) + QStringLiteral(".image");
}

std::function<void()> MediaCache::imageKeeper(const ProgramItem &item, QByteArray bytes) const
{
    return [dir = state->dir, path = state->dir + u'/' + imageKeyFor(state->keyFor(item)),
               bytes = std::move(bytes)] {
        if (!makePrivateFolder(dir, WritableByOthers::Refuse))
            return;
        // Rewriting the same bytes would only wear the card.
        if (readPrivateFile(path) == bytes)
            return;
        replacePrivateFile(path, bytes);
    };
}

std::optional<QByteArray> MediaCache::lastImage(const ProgramItem &item) const
{
    if (state->dirState() != FolderState::Usable)
        return std::nullopt;
    return readPrivateFile(state->dir + u'/' + imageKeyFor(state->keyFor(item)));
}

QCoro::Task<> MediaCache::prune(QList<ProgramItemPtr> items)
{
    const std::shared_ptr<State> shared = state;
    if (shared->dirState() != FolderState::Usable)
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
        if (!regularFileAt(path))
            continue;
        // A partial file goes and stays with its complete file.
        const QString key
            = name.endsWith(PartialFile::suffix) ? name.chopped(PartialFile::suffix.size()) : name;
        if (!keep.contains(key) && !shared->inFlight.contains(key))
            QFile::remove(path);
    }
}

MediaDownloadPtr MediaCache::warm(ProgramItemPtr item, QMap<QString, QString> headers)
{
    const QString key = item ? state->keyFor(*item) : QString();
    if (MediaDownloadPtr running = state->inFlight.value(key))
        return running;
    auto started = std::make_shared<MediaDownload>(MediaDownload::Key {});
    if (!item || state->dirState() == FolderState::Refused) {
        started->finish();
        return started;
    }
    // Entered before the download starts, since it may end without waiting.
    state->inFlight.insert(key, started);
    track(state, started, std::move(item), key, std::move(headers));
    return started;
}

} // namespace krova
