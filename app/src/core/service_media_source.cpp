#include "service_media_source.h"

#include "api.h"
#include "errors.h"
#include "media_cache.h"
#include "trust_config.h"

namespace krova {

ServiceMediaSource::ServiceMediaSource(KrovaApi *client, MediaCache *mediaCache,
    const TrustConfig &trustConfig, const ProxySettings *proxies, Scheduler *scheduler,
    DiskQueue *disk)
    : api(client)
    , cache(mediaCache)
    , trust(trustConfig)
    , proxySettings(proxies)
    , lastGood(mediaCache, scheduler, disk)
{ }

ServiceMediaSource::~ServiceMediaSource() = default;

QCoro::Task<PictureFetch> ServiceMediaSource::picture(
    ProgramItemPtr item, QObject *owner, StandIn standIn)
{
    const QPointer<KrovaApi> client = api;
    return lastGood.fetch(
        item,
        [client, item](QObject *fetchOwner) -> QCoro::Task<QByteArray> {
            if (!client)
                throw NetworkError("no service client");
            return client->fetchBytes(item->absoluteSrc(client->serviceOrigin()), fetchOwner);
        },
        owner, std::move(standIn));
}

QCoro::Task<PlayableVideo> ServiceMediaSource::video(ProgramItemPtr item, QObject *owner)
{
    // Copies: the lookup may outlive this source.
    MediaCache *const copies = cache;
    const QPointer<KrovaApi> client = api;
    const QPointer<QObject> alive(owner);
    std::optional<CachedFile> local;
    try {
        if (copies)
            local = co_await copies->cached(item);
    } catch (...) {
        // A failed lookup counts as no local copy.
    }
    if (local)
        co_return PlayableVideo { QUrl::fromLocalFile(local->path), {}, local };
    if (owner && !alive)
        throw NetworkError("cancelled");
    co_return co_await streamed(client, item, alive);
}

QCoro::Task<PlayableVideo> ServiceMediaSource::streamed(
    QPointer<KrovaApi> api, ProgramItemPtr item, QPointer<QObject> owner)
{
    if (!api)
        throw NetworkError("no service client");
    const QUrl address(item->absoluteSrc(api->serviceOrigin()));
    QUrl source = address;
    // The player may not follow redirects while it carries the credential, so
    // that media behind object storage would never play from the network:
    // the player's own HTTP policy follows them, dropping the credential off
    // the service's origin. Cancelled when the owner goes first: nothing is
    // fetched for a video that will not be shown.
    if (api->trust().isServiceOrigin(address))
        source = co_await api->resolveMedia(address, owner);
    if (!api)
        throw NetworkError("no service client");
    co_return PlayableVideo { source, api->mediaHeaders(source), std::nullopt };
}

void ServiceMediaSource::keepForNextShowing(const ProgramItemPtr &item)
{
    if (!api || !cache)
        return;
    cache->warm(item, api->mediaHeaders(QUrl(item->absoluteSrc(api->serviceOrigin()))));
}

void ServiceMediaSource::discard(const ProgramItem &item, const CachedFile &copy)
{
    if (cache)
        cache->discard(item, copy);
}

QString ServiceMediaSource::caBundleFile() const
{
    return trust.caBundleFile();
}

QString ServiceMediaSource::serviceOrigin() const
{
    return trust.serviceOrigin();
}

bool ServiceMediaSource::trustsChain(const QList<QSslCertificate> &chain, const QString &host) const
{
    return trust.chainEndsInExtraCa(chain, host);
}

} // namespace krova
