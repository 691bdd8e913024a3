#pragma once

#include "models.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QStringView>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace krova {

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

// Local copies of video files, so that a video that comes round again plays
// from disk. No instances: static operations around the two process-wide
// values, the cache folder and the table of downloads in progress, both owned
// for the life of the process. UI thread only; no operation reports a failure.
//
// The folder is private to the user: created owner-only, and not used at all
// when it is a symbolic link, is not a directory, belongs to another user or
// can be written by others; videos then simply play from the network. One of
// ours that others can only read is made owner-only.
class MediaCache
{
public:
    MediaCache() = delete;

    // "<mediaId without [^A-Za-z0-9-]>-<FNV-1a of absoluteSrc, hex>.mp4".
    [[nodiscard]] static QString keyFor(const ProgramItem &item);
    [[nodiscard]] static QString keyFor(QStringView mediaId, QStringView absoluteSrc);

    // The full path of the item's complete file, or none.
    static QCoro::Task<std::optional<QString>> cached(ProgramItemPtr item);

    // Downloads the item's media in the background unless its file is there,
    // at most one download per key. `headers` go only to the origin of the
    // item's address, never across a redirect to another one; `tls` is the
    // player's trust (callers pass KrovaApi::tlsConfiguration()).
    static MediaDownloadPtr warm(ProgramItemPtr item, QMap<QString, QString> headers,
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration());

    // Deletes every file that no video file item of `items` needs, sparing
    // the files of downloads in progress and any subdirectory.
    static QCoro::Task<> prune(QList<ProgramItemPtr> items);

    // The cache folder, and whether it may be used (it is absent, or is ours alone).
    [[nodiscard]] static QString directory();
    [[nodiscard]] static bool isDirectoryUsable();

private:
    enum class DirState
    {
        Absent,
        Usable,
        Refused
    };

    [[nodiscard]] static const QString &_dir();
    [[nodiscard]] static DirState _dirState();
    [[nodiscard]] static bool _makeDir();
    static QCoro::Task<> _track(MediaDownloadPtr download, ProgramItemPtr item, QString key,
        QMap<QString, QString> headers, QSslConfiguration tls);
    static QCoro::Task<> _download(
        ProgramItemPtr item, QString key, QMap<QString, QString> headers, QSslConfiguration tls);

    static inline QHash<QString, MediaDownloadPtr> _inFlight;
};

} // namespace krova
