#pragma once

#include "disk_queue.h"
#include "error_log.h"
#include "heap_trim.h"
#include "platform_plugins.h"
#include "player_parts.h"
#include "proxy_settings.h"
#include "scheduler.h"
#include "service_watchdog.h"
#include "status_model.h"
#include "status_server.h"
#include "trust_config.h"
#include "video_component.h"

#include <QObject>
#include <memory>

namespace krova {

class CrashRecord;
class HttpClient;
class KeyValueStore;
class KrovaApi;
class MediaCache;
class PlayJournal;
class ProgramStore;
class PowerControl;
class ServiceMediaSource;

// Makes every service of the player once, from the build settings, the
// proxy variables and what the plug-in binding step bound, and owns them for
// the life of the application: the trust settings, the clock, the HTTP
// client, the service client, the media cache, the journal and program store,
// the power requests, the media source of the item views and the line to the
// service manager. It also makes each player screen's own parts when that
// screen comes up (makePlayerParts). Screens and views get what they need
// handed down; nothing else reaches a global. Members are destroyed in reverse
// order, so nothing outlives what it borrows. UI thread.
class CompositionRoot : public QObject
{
    Q_OBJECT
public:
    // `mediaDirectory` is the media cache's folder.
    CompositionRoot(const PlatformBindings &bindings, TrustConfig trust, QString mediaDirectory);
    ~CompositionRoot() override;

    // The trust settings compiled into this build, and the cache folder under
    // the system's temporary folder.
    [[nodiscard]] static TrustConfig builtInTrust();
    [[nodiscard]] static QString defaultMediaDirectory();
    // The per-user data folder, where the play journal is kept. One player at
    // a time uses it (takeDataFolder in main.h).
    [[nodiscard]] static QString defaultDataDirectory();

    [[nodiscard]] KrovaApi &api() const { return *client; }
    // A player screen's controller, uploader and screen power, wired to the
    // services above.
    [[nodiscard]] std::unique_ptr<PlayerParts> makePlayerParts();
    [[nodiscard]] ServiceWatchdog &watchdog() { return liveness; }
    // The end of an orderly stop, once the player screen has stopped: the
    // crash record goes, and the display is handed back as it was found.
    void stopped();
    // Where every file write that can block goes; an orderly stop drains it.
    [[nodiscard]] DiskQueue &disk() { return diskQueue; }
    // The proxies from the environment, which every connection of the player
    // follows.
    [[nodiscard]] const ProxySettings &proxies() const { return proxySettings; }
    // What the status endpoint reports, and the endpoint once started.
    [[nodiscard]] StatusModel &statusModel() { return *status; }
    [[nodiscard]] QString mediaDirectory() const;
    void adoptStatusServer(std::unique_ptr<StatusServer> server)
    {
        statusServer = std::move(server);
    }

private:
    QuietVideoLog videoLog;
    KeyValueStore *settings;
    TrustConfig trust;
    ProxySettings proxySettings = ProxySettings::fromEnvironment();
    SystemScheduler scheduler;
    // Before every store that writes through it, so that it outlives them and
    // runs their last writes before it goes.
    DiskQueue diskQueue;
    HeapTrim heapTrim { scheduler };
    std::unique_ptr<CrashRecord> crashes;
    std::unique_ptr<HttpClient> http;
    std::unique_ptr<KrovaApi> client;
    std::unique_ptr<MediaCache> cache;
    std::unique_ptr<PlayJournal> journal;
    std::unique_ptr<ProgramStore> programs;
    std::shared_ptr<PowerControl> power;
    std::unique_ptr<ServiceMediaSource> media;
    SystemdLink serviceManager;
    ServiceWatchdog liveness { scheduler, serviceManager };
    ErrorLog errorLog { scheduler };
    std::unique_ptr<StatusModel> status;
    // Last, so that it stops before anything it reports on goes.
    std::unique_ptr<StatusServer> statusServer;
};

} // namespace krova
