#include "composition_root.h"

#include "api.h"
#include "build_config.h"
#include "display_switch.h"
#include "http_client.h"
#include "media_cache.h"
#include "play_journal.h"
#include "power.h"
#include "program_store.h"
#include "reboot_token_store.h"
#include "service_media_source.h"

#include <QDir>
#include <QStandardPaths>

namespace krova {

CompositionRoot::CompositionRoot(
    const PlatformBindings &bindings, TrustConfig trustConfig, QString mediaDirectory)
    : settings(bindings.keyValueStore)
    , trust(std::move(trustConfig))
    , http(std::make_unique<HttpClient>(trust.tls()))
    , client(std::make_unique<KrovaApi>(bindings.keyValueStore, trust, *http))
    , cache(std::make_unique<MediaCache>(std::move(mediaDirectory), trust, *http))
    , journal(std::make_unique<PlayJournal>(defaultDataDirectory(), scheduler))
    , programs(std::make_unique<ProgramStore>(defaultDataDirectory()))
    , power(std::make_shared<PowerControl>(bindings.wakeLock, &scheduler, makeDisplaySwitch()))
    , media(std::make_unique<ServiceMediaSource>(
          client.get(), cache.get(), trust, &proxySettings, &scheduler, &diskQueue))
{
    http->setProxies(proxySettings);
}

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

QString CompositionRoot::defaultDataDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/krova/krova_player");
}

std::unique_ptr<PlayerParts> CompositionRoot::makePlayerParts()
{
    auto parts = std::make_unique<PlayerParts>();
    parts->api = client.get();
    parts->scheduler = &scheduler;
    parts->media = media.get();
    parts->journal = journal.get();
    parts->programs = programs.get();
    parts->power = power;
    parts->heapTrim = &heapTrim;
    parts->uploader = std::make_unique<PlayUploader>(client.get(), scheduler, *journal);
    parts->controller = std::make_unique<PlayerController>(client.get(), scheduler, *cache,
        *journal, *parts->uploader, RebootTokenStore(settings), programs.get());
    parts->screenPower = std::make_unique<ScreenPower>(*power, scheduler);
    return parts;
}

} // namespace krova
