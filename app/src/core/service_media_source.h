#pragma once

#include "last_good_image.h"
#include "media_source.h"

#include <QPointer>

namespace krova {

class DiskQueue;
class KrovaApi;
class MediaCache;
class ProxySettings;
class TrustConfig;

// The media of the screen service: images fetched through the service
// client with the last good copy from the media cache, videos from the cache
// or streamed with the service's credentials. Borrows the client, the cache,
// the trust settings, the proxies and the clock; all but the trust settings
// may be missing (no client: nothing can be fetched; no cache: nothing is
// kept; no clock: nothing stands in for a slow fetch), and the disk queue
// that writes the last good copies (none: they are written at once). Owned by the
// composition root; UI thread.
class ServiceMediaSource final : public MediaSource
{
public:
    ServiceMediaSource(KrovaApi *api, MediaCache *cache, const TrustConfig &trust,
        const ProxySettings *proxies, Scheduler *scheduler, DiskQueue *disk = nullptr);
    ~ServiceMediaSource() override;

    QCoro::Task<PictureFetch> picture(
        ProgramItemPtr item, QObject *owner, StandIn standIn = {}) override;
    QCoro::Task<PlayableVideo> video(ProgramItemPtr item, QObject *owner) override;
    void keepForNextShowing(const ProgramItemPtr &item) override;
    void discard(const ProgramItem &item, const CachedFile &copy) override;

    [[nodiscard]] QString caBundleFile() const override;
    [[nodiscard]] const ProxySettings *proxies() const override { return proxySettings; }
    [[nodiscard]] QString serviceOrigin() const override;
    [[nodiscard]] bool trustsChain(
        const QList<QSslCertificate> &chain, const QString &host) const override;

private:
    static QCoro::Task<PlayableVideo> streamed(
        QPointer<KrovaApi> api, ProgramItemPtr item, QPointer<QObject> owner);

    QPointer<KrovaApi> api;
    MediaCache *cache;
    const TrustConfig &trust;
    const ProxySettings *proxySettings;
    LastGoodImage lastGood;
};

} // namespace krova
