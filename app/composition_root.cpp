#include "composition_root.h"

#include "api.h"
#include "build_config.h"
#include "http_client.h"
#include "media_cache.h"
#include "power.h"

#include <QDir>

namespace krova {

CompositionRoot::CompositionRoot(
    const PlatformBindings &bindings, TrustConfig trustConfig, QString mediaDirectory)
    : trust(std::move(trustConfig))
    , http(std::make_unique<HttpClient>(trust.tls()))
    , client(std::make_unique<KrovaApi>(bindings.keyValueStore, trust, http.get()))
    , cache(std::make_unique<MediaCache>(std::move(mediaDirectory), trust, *http))
    , power(std::make_shared<PowerControl>(bindings.wakeLock))
{ }

CompositionRoot::~CompositionRoot() = default;

TrustConfig CompositionRoot::builtInTrust()
{
    return TrustConfig::fromPem(
        QString::fromUtf8(build::kServiceOrigin), QByteArray(build::kExtraCaPem));
}

QString CompositionRoot::defaultMediaDirectory()
{
    return QDir::tempPath() + QStringLiteral("/krova_media");
}

AppServices CompositionRoot::services()
{
    return { client.get(), ScreenServices { &scheduler, power, cache.get(), &trust } };
}

} // namespace krova
