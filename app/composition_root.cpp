/*
 * Builds the player's services in one constructor and lends them out as plain pointers and
 * references. Clock, proxies and disk queue come first, then the HTTP client, then the service
 * client and cache that send through it. makePlayerParts wires a screen's own objects to these
 * shared services and points the status model at them, and stopped ends the run.
 */
#include "composition_root.h"

#include "api.h"
#include "build_config.h"
#include "crash_record.h"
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

// Members are built in the order the header declares them, whatever the order of this list. The
// scheduler, disk queue, proxy settings and error log have initialisers in the header, so each
// must stay declared above the services that take it here.
CompositionRoot::CompositionRoot(
    const PlatformBindings &bindings, TrustConfig trustConfig, QString mediaDirectory)
    : settings(bindings.keyValueStore)
    , trust(std::move(trustConfig))
    , crashes(std::make_unique<CrashRecord>(
          defaultDataDirectory(), diskQueue, scheduler, QString::fromUtf8(build::kTestAbortMarker)))
    , http(std::make_unique<HttpClient>(trust.tls()))
    , client(std::make_unique<KrovaApi>(bindings.keyValueStore, trust, *http))
    , cache(std::make_unique<MediaCache>(std::move(mediaDirectory), trust, *http, scheduler))
    , journal(std::make_unique<PlayJournal>(defaultDataDirectory(), scheduler, diskQueue))
    , programs(std::make_unique<ProgramStore>(defaultDataDirectory(), diskQueue))
    , power(std::make_shared<PowerControl>(bindings.wakeLock, &scheduler, makeDisplaySwitch()))
    , media(std::make_unique<ServiceMediaSource>(
          client.get(), cache.get(), trust, &proxySettings, &scheduler, &diskQueue))
    , status(std::make_unique<StatusModel>(
          scheduler, client.get(), *journal, bindings.wakeLock != nullptr, &errorLog))
{
    // The client is built from the TLS settings alone, so the proxies are handed over here, before
    // the constructor returns and anyone can send a request through api().
    http->setProxies(proxySettings);
}

// Defined here because the header only forward-declares several of the owned types, and unique_ptr
// needs the complete type to delete one.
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

QString CompositionRoot::mediaDirectory() const
{
    return cache->directory();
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
    // Takes a reference to the uploader, so the uploader has to be made first.
    parts->controller = std::make_unique<PlayerController>(client.get(), scheduler, *cache,
        *journal, *parts->uploader, RebootTokenStore(settings), programs.get());
    parts->controller->setCrashRecord(crashes.get());
    parts->screenPower = std::make_unique<ScreenPower>(*power, scheduler);
    // The status model gets plain pointers to objects that the returned parts own, not this class.
    status->watch(parts->controller.get(), parts->screenPower.get());
    return parts;
}

void CompositionRoot::stopped()
{
    crashes->clear();
    power->giveBackDisplay();
}

} // namespace krova
