#pragma once

#include "cache_pruner.h"
#include "disk_space.h"
#include "media_probe.h"
#include "models.h"
#include "trust_config.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringView>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace krova {

class HttpClient;
class Scheduler;

// What a cache download may take of the disk and of the time, so that an
// endless body cannot fill the filesystem that also holds the settings and
// the play journal, and a trickle cannot hold its key for ever. What is not
// cached plays from the network.
struct CacheLimits
{
    // No one file grows past this.
    qint64 fileBytes = qint64(4) << 30;
    // Nothing is written while the filesystem would keep less free than the
    // larger of these.
    qint64 floorBytes = qint64(1) << 30;
    int floorPercent = 5;
    // A download that brings less than this per second over one window
    // (connecting included) is given up.
    qint64 minBytesPerSecond = 4 * 1024;
    std::chrono::seconds rateWindow = std::chrono::seconds(60);
    DiskSpaceProbe space = diskSpaceAt;
    // A body whose length nothing stated is kept only when this finds it whole.
    WholeMediaCheck wholeMedia = isWholeMedia;
};

// Completion handle of one cache download. Every caller of MediaCache::warm()
// for the same key while the download runs gets the same handle; it lives as
// long as its last holder. UI thread only.
class MediaDownload : public QObject, public std::enable_shared_from_this<MediaDownload>
{
    Q_OBJECT
    struct Key
    {
        explicit Key() = default;
    };

public:
    // Public for std::make_shared only; handles are made by MediaCache.
    explicit MediaDownload(Key) { }

    [[nodiscard]] bool isFinished() const noexcept { return done; }
    // Completes once the download has ended, at once when it already has.
    // Never fails; any number of callers may wait.
    QCoro::Task<> untilFinished();

signals:
    // Emitted once, when the download ends, whatever its outcome.
    void finished();

private:
    friend class MediaCache;
    void finish();

    bool done = false;
};

using MediaDownloadPtr = std::shared_ptr<MediaDownload>;

// A complete file as MediaCache::cached() found it: its path, and which file
// that was, so that discarding it later cannot remove a newer copy that a
// download has put in its place meanwhile.
struct CachedFile
{
    QString path;
    quint64 device = 0;
    quint64 inode = 0;
};

// Local copies of video files, so that a video that comes round again plays
// from disk. One instance per process, made by the composition root, owns the
// cache folder and the table of downloads in progress. UI thread only; no
// operation reports a failure. Downloads still running when the cache goes
// finish on their own and keep what they need.
//
// The folder is private to the user: created owner-only, and not used at all
// when it is a symbolic link, is not a directory, belongs to another user or
// can be written by others; videos then simply play from the network. One of
// ours that others can only read is made owner-only.
class MediaCache : public CachePruner
{
public:
    // `directory` is the cache folder ("<temp folder>/krova_media" in the
    // player); `trust` gives the service origin that relative media addresses
    // resolve against. Downloads go through `http`; those still running when
    // it goes end without a file. `clock` measures their pace and must
    // outlive them (it outlives `http`).
    MediaCache(QString directory, const TrustConfig &trust, HttpClient &http, Scheduler &clock,
        CacheLimits limits = {});
    ~MediaCache() override;
    MediaCache(const MediaCache &) = delete;
    MediaCache &operator=(const MediaCache &) = delete;

    // "<mediaId without [^A-Za-z0-9-]>-<FNV-1a of absoluteSrc, hex>.mp4".
    [[nodiscard]] QString keyFor(const ProgramItem &item) const;
    [[nodiscard]] static QString keyFor(QStringView mediaId, QStringView absoluteSrc);

    // The item's complete file, or none.
    QCoro::Task<std::optional<CachedFile>> cached(ProgramItemPtr item);

    // Deletes the item's complete file if it is still the one `file` names,
    // since a copy that would not play fails at every showing: the next showing
    // downloads it again. Leaves it while a download of the item runs, whose
    // new copy replaces it; never follows a symbolic link.
    void discard(const ProgramItem &item, const CachedFile &file);

    // The last good copy of an image or rendered image, for the showing whose
    // fetch fails while the service or the network is down. Kept per address,
    // owner-only, until the item leaves the program (prune). Keeping one is a
    // job for any thread, which needs nothing of the cache, and writes nothing
    // when the copy already holds `bytes`.
    [[nodiscard]] std::function<void()> imageKeeper(
        const ProgramItem &item, QByteArray bytes) const;
    [[nodiscard]] std::optional<QByteArray> lastImage(const ProgramItem &item) const;
    [[nodiscard]] static QString imageKeyFor(const QString &videoKey);

    // Downloads the item's media in the background unless its file is there,
    // at most one download per key. `headers` go only to the origin of the
    // item's address, never across a redirect to another one.
    MediaDownloadPtr warm(ProgramItemPtr item, QMap<QString, QString> headers);

    // Deletes every file that no video file item of `items` needs, sparing
    // the files of downloads in progress and any subdirectory.
    QCoro::Task<> prune(QList<ProgramItemPtr> items) override;

    // The cache folder, and whether it may be used (it is absent, or is ours alone).
    [[nodiscard]] QString directory() const;
    [[nodiscard]] bool isDirectoryUsable() const;

private:
    struct State;
    static QCoro::Task<> track(std::shared_ptr<State> state, MediaDownloadPtr running,
        ProgramItemPtr item, QString key, QMap<QString, QString> headers);
    static QCoro::Task<> download(std::shared_ptr<State> state, ProgramItemPtr item, QString key,
        QMap<QString, QString> headers);

    std::shared_ptr<State> state;
};

} // namespace krova
