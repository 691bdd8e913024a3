/*
 * Builds the player screen from its QML file and puts fakes around it, so a test drives it by
 * answering scripted fetches and moving a manual clock. The constructor stores a token, shows a
 * window, hands the screen its parts between beginCreate and completeCreate, then lets pending
 * events run. From there poll asks the controller for a refresh and answers the fetch, and slot,
 * key and content show what came of it. The probe views share static state, so a changed
 * readyAtStart stays in force for later rigs in the process.
 */
#pragma once

#include "core/reboot_token_store.h"
#include "core/service_media_source.h"
#include "platform/disk_queue.h"
#include "platform/heap_trim.h"
#include "support/fake_api.h"
#include "support/fake_cache.h"
#include "support/fake_store.h"
#include "support/manual_scheduler.h"
#include "ui/item_view.h"
#include "ui/player_screen.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <functional>
#include <memory>

namespace krova::test {

// Stands in for the real item views: records that it was made and started,
// and counts the probes alive. Ready at its start unless told otherwise.
// Register it as KrovaTest.ProbeView before a rig is made.
class ProbeView : public ItemView
{
    Q_OBJECT
    QML_ELEMENT
public:
    explicit ProbeView(QQuickItem *parent = nullptr)
        : ItemView(parent)
    {
        ++alive;
    }
    ~ProbeView() override { --alive; }
    bool started = false;
    static inline int alive = 0;
    static inline bool readyAtStart = true;
    void makeReady() { markReady(); }

protected:
    void start() override
    {
        started = true;
        // With readyAtStart false the probe counts as started but stays unready until the test
        // calls makeReady.
        if (readyAtStart)
            markReady();
    }
};

inline nlohmann::ordered_json item(
    const std::string &id, nlohmann::ordered_json extra = nlohmann::ordered_json::object())
{
    nlohmann::ordered_json json = { { "id", id }, { "type", "IMAGE" }, { "durationMs", 10'000 } };
    // Members of extra replace the defaults of the same name: extra { "durationMs", 500 } gives
    // 500 instead of 10000.
    for (auto &[key, value] : extra.items())
        json[key] = value;
    return json;
}

// A player screen made from its real QML, with probe views, a scripted
// service, a manual clock and the power requests of `Power`, made by `makePower`
// with the rig's clock.
template <typename Power> struct ScreenRig
{
    using MakePower = std::function<std::shared_ptr<Power>(Scheduler &)>;

    // Members are built from top to bottom and destroyed in reverse, so each stands below those it
    // refers to: api needs store, journal needs data, clock and disk, media needs api, cache,
    // trust and clock.
    FakeStore store;
    FakeApi api { &store };
    ManualScheduler clock;
    RecordingCache cache;
    QTemporaryDir data;
    DiskQueue disk { DiskQueue::Mode::Manual };
    PlayJournal journal { data.path(), clock, disk };
    TrustConfig trust { QStringLiteral("https://service.invalid"), {} };
    ServiceMediaSource media { &api, &cache, trust, nullptr, &clock };
    std::shared_ptr<Power> power;
    int trims = 0;
    HeapTrim heapTrim { clock, [this] { ++trims; } };
    QQmlEngine engine;
    QQuickWindow window;
    std::unique_ptr<PlayerScreen> screen;
    int unpairedCalls = 0;
    int restartCalls = 0;

    explicit ScreenRig(MakePower makePower = [](Scheduler &) { return std::make_shared<Power>(); })
        : power(makePower(clock))
    {
        // The token must be in the store before loadToken reads it.
        store.values.insert(KrovaApi::deviceTokenKey, QStringLiteral("tok"));
        api.loadToken();
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        window.resize(800, 600);
        window.setColor(Qt::black);
        window.show();
        QQmlComponent component(
            &engine, QUrl(QStringLiteral("qrc:/qt/qml/Krova/qml/PlayerScreenView.qml")));
        auto *created = qobject_cast<PlayerScreen *>(component.beginCreate(engine.rootContext()));
        if (!created)
            qFatal("%s", qPrintable(component.errorString()));
        screen.reset(created);
        for (const char *kind : { "image", "render", "video", "web" }) {
            auto *probe = new QQmlComponent(&engine, created);
            probe->setData(
                QByteArray("import KrovaTest\nProbeView { objectName: \"") + kind + "\" }", QUrl());
            // Each kind names the property it fills: "image" sets imageView, "web" sets webView.
            created->setProperty(
                (QByteArray(kind) + "View").constData(), QVariant::fromValue(probe));
        }
        created->setParentItem(window.contentItem());
        created->setSize(window.size());
        // The screen gets its parts while creation is still open, so completion already finds
        // them.
        created->setUp(
            "player-0", [this] { ++unpairedCalls; }, [this] { ++restartCalls; }, makeParts());
        component.completeCreate();
        settle();
    }
    // Ends the screen while the engine, the window and the fakes behind its raw pointers still
    // exist.
    ~ScreenRig() { screen.reset(); }

    // The screen's parts as the composition root wires them, on the rig's fakes.
    std::unique_ptr<PlayerParts> makeParts()
    {
        auto parts = std::make_unique<PlayerParts>();
        parts->api = &api;
        parts->scheduler = &clock;
        parts->media = &media;
        parts->journal = &journal;
        parts->power = power;
        parts->heapTrim = &heapTrim;
        // Comes before the controller, which takes a reference to this uploader.
        parts->uploader = std::make_unique<PlayUploader>(&api, clock, journal);
        parts->controller = std::make_unique<PlayerController>(
            &api, clock, cache, journal, *parts->uploader, RebootTokenStore(&store));
        parts->screenPower = std::make_unique<ScreenPower>(*power, clock);
        return parts;
    }

    static void settle() { QCoreApplication::processEvents(); }
    void answer(nlohmann::ordered_json document)
    {
        // Answers the newest fetch, so one must have been made; if it was already answered,
        // PendingCall ignores this answer.
        api.fetches.last()->answer(Program::fromJson(document));
        settle();
    }
    void poll(nlohmann::ordered_json document)
    {
        screen->controller()->refreshNow();
        answer(std::move(document));
    }
    [[nodiscard]] CrossFadeSlot *slot() const { return screen->slot(); }
    [[nodiscard]] QString key() const { return slot()->key(); }
    [[nodiscard]] QQuickItem *content() const { return slot()->content(); }
};

} // namespace krova::test
