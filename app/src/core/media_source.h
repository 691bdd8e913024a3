#pragma once

#include "media_cache.h"
#include "models.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace krova {

class ProxySettings;

// An image body and the picture decoded from it (null when it did not decode).
struct Picture
{
    QByteArray bytes;
    QImage image;
};

// How one image fetch ended for the view that asked.
struct PictureFetch
{
    enum class Outcome
    {
        // Show `picture`.
        Show,
        // Leave what is on show: the last good copy came first and stays.
        KeepShown,
        // Nothing to show: an item error, unless the view keeps an earlier picture.
        Failed,
    };
    Outcome outcome = Outcome::Failed;
    Picture picture;
};

// Where a video plays from: its cached file, or an address to stream with
// the headers it needs.
struct PlayableVideo
{
    QUrl address;
    QMap<QString, QString> headers;
    // Set when `address` is the cached file.
    std::optional<CachedFile> cachedCopy;
};

// What the item views ask of the world outside them: the media of an item,
// and what the web and video engines need to reach it. Owned by the
// composition root, which outlives every view; UI thread.
class MediaSource
{
public:
    // Larger picture sides are not safe on every GPU; larger pictures are
    // decoded scaled down to fit.
    static constexpr int maxPictureSide = 8192;
    // An image fetch still unanswered after this long shows the last good
    // copy, if there is one, while it goes on: a network that swallows packets
    // must not keep the picture from the screen until the request gives up.
    static constexpr std::chrono::seconds unansweredWait { 5 };

    // Called with the last good copy while the fetch still waits.
    using StandIn = std::function<void(Picture)>;

    virtual ~MediaSource() = default;

    // Fetches the item's image, decoded off the UI thread. A fetch that fails
    // because the service or the network is down gives the last good copy
    // instead; a fetched picture that decodes becomes the last good copy.
    // With `standIn`, a fetch unanswered for unansweredWait hands it the last
    // good copy meanwhile. The fetch ends, failed, when `owner` goes.
    virtual QCoro::Task<PictureFetch> picture(
        ProgramItemPtr item, QObject *owner, StandIn standIn = {})
        = 0;

    // Where the item's video plays from: the cached file when there is one,
    // else the address, with its redirects resolved where it lies on the
    // service's origin. Throws when there is none; a resolve ends when
    // `owner` goes.
    virtual QCoro::Task<PlayableVideo> video(ProgramItemPtr item, QObject *owner) = 0;
    // The item's video streams fine: download it for its next showing.
    virtual void keepForNextShowing(const ProgramItemPtr &item) = 0;
    // A cached copy that would not play.
    virtual void discard(const ProgramItem &item, const CachedFile &copy) = 0;

    // The CA bundle an engine with TLS of its own verifies against.
    [[nodiscard]] virtual QString caBundleFile() const = 0;
    // The proxies for engines that connect by themselves; none when direct.
    [[nodiscard]] virtual const ProxySettings *proxies() const = 0;
    // The service's origin, the base of web documents.
    [[nodiscard]] virtual QString serviceOrigin() const = 0;
    // Whether a certificate chain the web engine refused ends in one of the
    // extra CA certificates of this build, for `host`.
    [[nodiscard]] virtual bool trustsChain(
        const QList<QSslCertificate> &chain, const QString &host) const = 0;
};

} // namespace krova
