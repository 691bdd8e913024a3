#include "api.h"
#include "disk_queue.h"
#include "hardware_decoding.h"
#include "http_client.h"
#include "media_cache.h"
#include "models.h"
#include "mpv_video_item.h"
#include "player_controller.h"
#include "service_media_source.h"
#include "support/api_test_access.h"
#include "support/connect_proxy.h"
#include "support/dev_service.h"
#include "support/fake_api.h"
#include "support/fake_cache.h"
#include "support/fake_store.h"
#include "support/manual_scheduler.h"
#include "support/mpv_test_access.h"
#include "support/screen_grab.h"
#include "ui/video_item_view.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItemGrabResult>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#include <clocale>
#include <qcoro/qcorotask.h>
#include <sys/stat.h>

using namespace krova;
using namespace krova::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

Q_DECLARE_METATYPE(nlohmann::ordered_json)

namespace {

// The whole test program gets a private folder for the cache, named so that
// the file address of a cached video needs percent-encoding.
QTemporaryDir &tempRoot()
{
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/krova vidéo-XXXXXX"));
    return dir;
}

void setUpProcess()
{
    QtWebEngineQuick::initialize();
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
}
Q_CONSTRUCTOR_FUNCTION(setUpProcess)

ProgramItemPtr videoItem(const QString &id, const QString &src)
{
    return ProgramItem::fromJson(Json { { "id", id.toStdString() }, { "mediaId", id.toStdString() },
        { "type", "VIDEO" }, { "src", src.toStdString() } });
}

const QString absent = QStringLiteral("(absent)");

// A request header's value as the service received it, or `absent`.
QString header(const Json &request, const char *name)
{
    for (const Json &pair : request["headers"]) {
        if (QString::fromStdString(pair[0].get<std::string>())
                .compare(QLatin1String(name), Qt::CaseInsensitive)
            == 0)
            return QString::fromStdString(pair[1].get<std::string>());
    }
    return absent;
}

int trueCount(const QSignalSpy &spy)
{
    return int(std::count_if(
        spy.cbegin(), spy.cend(), [](const QList<QVariant> &args) { return args[0].toBool(); }));
}

// The requests the service received for `path`.
QList<Json> requestsFor(DevService &service, const QString &path)
{
    QList<Json> found;
    for (const Json &request : service.requests()) {
        if (QString::fromStdString(request["path"].get<std::string>()) == path)
            found.append(request);
    }
    return found;
}

bool fromPlayer(const Json &request)
{
    return header(request, "User-Agent").contains(QLatin1String("mpv"));
}

mode_t modeOf(const QString &path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

bool isBlack(QRgb pixel)
{
    return qRed(pixel) < 16 && qGreen(pixel) < 16 && qBlue(pixel) < 16;
}

// Every pixel of the columns [left, right) is black.
bool blackColumns(const QImage &image, int left, int right)
{
    for (int y = 0; y < image.height(); ++y) {
        for (int x = left; x < right; ++x) {
            if (!isBlack(image.pixel(x, y)))
                return false;
        }
    }
    return true;
}

// The test pattern's colour bars: many pixels that are clearly coloured.
bool colourful(const QImage &image, const QRect &area)
{
    int coloured = 0;
    for (int y = area.top(); y <= area.bottom(); y += 4) {
        for (int x = area.left(); x <= area.right(); x += 4) {
            const QColor colour = QColor::fromRgb(image.pixel(x, y));
            if (colour.hsvSaturation() > 128 && colour.value() > 128)
                ++coloured;
        }
    }
    return coloured > area.width() * area.height() / 16 / 4;
}

} // namespace

class TestVideoItemView : public QObject
{
    Q_OBJECT

    DevService service;
    QByteArray token;
    QByteArray clip;
    FakeStore store;
    std::unique_ptr<HttpClient> apiHttp;
    std::unique_ptr<KrovaApi> api;
    // A controller that only receives reports: its program has no durations,
    // so the epoch moves only when a view reports (an error after the 2 s of
    // the manual clock).
    FakeStore controllerStore;
    FakeService controllerApi;
    RecordingPruner controllerCache;
    ManualScheduler clock;
    // The local service and its CA, as a development build trusts it; the same
    // without the CA; the cache the views use.
    std::optional<TrustConfig> trust;
    std::optional<TrustConfig> untrusting;
    std::unique_ptr<HttpClient> http;
    std::unique_ptr<MediaCache> cache;
    DiskQueue disk { DiskQueue::Mode::Manual };
    std::unique_ptr<PlayJournal> controllerJournal;
    std::unique_ptr<PlayUploader> controllerUploader;
    std::unique_ptr<PlayerController> controller;
    // The media source of each view, kept for as long as the test runs.
    std::vector<std::unique_ptr<ServiceMediaSource>> sources;
    std::unique_ptr<QQuickWindow> window;
    QQmlEngine engine;

    // Seen at 640x360, a 4:3 picture is 480 wide: bands of 80 on both sides.
    static constexpr QSize windowSize { 640, 360 };
    // The picture of the flat clip, and what lies behind a fading view.
    static constexpr QRgb flatColour = 0xe0a040;
    static constexpr QRgb backdrop = 0x4080f0;

    // What the display shows of the window: a full-screen video is drawn
    // straight into the window, which a scene-graph grab does not see.
    QImage onScreen() const { return windowOnScreen(window.get()); }

    QString mediaUrl(const QString &name) const
    {
        return service.origin() + QStringLiteral("/media/") + name;
    }
    // The clip as a file of its own, outside the media cache.
    static QString clipFile() { return tempRoot().filePath(QStringLiteral("clip.mp4")); }

    // A view as the player screen makes it: context first, then completion.
    // The picture is watched on `watchClock` where given, else on the controller's.
    std::unique_ptr<VideoItemView> showView(const ProgramItemPtr &item,
        const TrustConfig *trusted = nullptr, const ProxySettings *proxies = nullptr,
        Scheduler *watchClock = nullptr)
    {
        QQmlComponent component(
            &engine, QUrl(QStringLiteral("qrc:/qt/qml/Krova/qml/VideoItemView.qml")));
        auto *view = qobject_cast<VideoItemView *>(component.beginCreate(engine.rootContext()));
        if (!view)
            qFatal("VideoItemView.qml: %s", qPrintable(component.errorString()));
        sources.push_back(std::make_unique<ServiceMediaSource>(
            api.get(), cache.get(), trusted ? *trusted : *trust, proxies, &clock));
        view->setContext(ItemViewContext { item, controller->epoch(),
            watchClock ? watchClock : &clock, sources.back().get(), controller.get() });
        view->setParentItem(window->contentItem());
        view->setSize(window->size());
        component.completeCreate();
        return std::unique_ptr<VideoItemView>(view);
    }

    // Lets the manual clock run until the controller has moved on after an error.
    bool errorReported(qint64 epoch)
    {
        return QTest::qWaitFor(
            [&] {
                clock.advance(2s);
                return controller->epoch() == epoch + 1;
            },
            20'000);
    }

    // A 4:3 clip of 2 s from an ffmpeg test source.
    static QByteArray makeClip(
        const QString &source = QStringLiteral("testsrc=size=320x240:rate=25"))
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("clip.mp4"));
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
            { "-v", "error", "-f", "lavfi", "-i", source, "-t", "2", "-c:v", "libx264", "-pix_fmt",
                "yuv420p", "-movflags", "+faststart", path });
        if (!ffmpeg.waitForFinished(60'000) || ffmpeg.exitCode() != 0)
            return {};
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void initTestCase()
    {
        std::setlocale(LC_NUMERIC, "C");
        QVERIFY(tempRoot().isValid());
        clip = makeClip();
        QVERIFY2(!clip.isEmpty(), "ffmpeg could not make the test clip");
        QFile clipCopy(clipFile());
        QVERIFY(clipCopy.open(QIODevice::WriteOnly));
        QCOMPARE(clipCopy.write(clip), clip.size());
        clipCopy.close();

        QVERIFY2(service.start(), qPrintable(service.errorString()));
        token = service.pair();
        QVERIFY(!token.isEmpty());
        QVERIFY(service.addMedia(QStringLiteral("clip.mp4"), clip));
        QVERIFY(service.addMedia(QStringLiteral("stream.mp4"), clip));
        QVERIFY(service.addMedia(QStringLiteral("unseen.mp4"), clip));
        QVERIFY(service.addMedia(QStringLiteral("proxied.mp4"), clip));
        QVERIFY(service.addMedia(QStringLiteral("noise.mp4"), QByteArray(64 * 1024, '\x5a')));
        const QByteArray flat = makeClip(QStringLiteral("color=c=0x%1:size=320x240:rate=25")
                                             .arg(flatColour, 6, 16, QLatin1Char('0')));
        QVERIFY2(!flat.isEmpty(), "ffmpeg could not make the flat clip");
        QVERIFY(service.addMedia(QStringLiteral("flat.mp4"), flat));

        const QList<QSslCertificate> ca = QSslCertificate::fromPath(service.caFile());
        QVERIFY(!ca.isEmpty());
        trust.emplace(service.origin(), ca);
        untrusting.emplace(service.origin(), QList<QSslCertificate> {});
        apiHttp = std::make_unique<HttpClient>(trust->tls());
        api = std::make_unique<KrovaApi>(&store, *trust, *apiHttp);
        KrovaApiTestAccess::saveToken(*api, QString::fromLatin1(token));
        http = std::make_unique<HttpClient>(trust->tls());
        cache = std::make_unique<MediaCache>(
            tempRoot().filePath(QStringLiteral("krova_media")), *trust, *http, clock);

        controllerJournal = std::make_unique<PlayJournal>(
            tempRoot().filePath(QStringLiteral("journal")), clock, disk);
        controllerUploader
            = std::make_unique<PlayUploader>(&controllerApi, clock, *controllerJournal);
        controller = std::make_unique<PlayerController>(&controllerApi, clock, controllerCache,
            *controllerJournal, *controllerUploader, RebootTokenStore(&controllerStore));
        // The controller's items count as on screen from the start, as a
        // screen would report them; the views under test report only errors.
        connect(controller.get(), &PlayerController::changed, this,
            [this] { controller->onItemShown(controller->epoch()); });
        controllerApi.token = QStringLiteral("controller-token");
        controller->start();
        controllerApi.fetches.last()->answer(Program::fromJson(Json { { "revision", 1 },
            { "items",
                { Json { { "id", "a" }, { "type", "VIDEO" }, { "src", "/a.mp4" } },
                    Json { { "id", "b" }, { "type", "VIDEO" }, { "src", "/b.mp4" } } } } }));
        QVERIFY(controller->currentItem());

        window = std::make_unique<QQuickWindow>();
        window->resize(windowSize);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    void init()
    {
        QVERIFY(service.clearScripts());
        QVERIFY(service.clearRequests());
    }

    void streamsWithTheTokenThenPlaysTheDownloadedCopy()
    {
        const auto item
            = videoItem(QStringLiteral("stream"), mediaUrl(QStringLiteral("stream.mp4")));
        const QString cacheFile = cache->directory() + u'/' + cache->keyFor(*item);
        QVERIFY(!QFile::exists(cacheFile));

        const qint64 epoch = controller->epoch();
        auto view = showView(item);
        QVERIFY(view);
        QSignalSpy completions(view->player(), &MpvVideoItem::completedChanged);
        QSignalSpy errors(view->player(), &MpvVideoItem::errorOccurred);
        QTRY_COMPARE_WITH_TIMEOUT(controller->epoch(), epoch + 1, 20'000);
        QCOMPARE(trueCount(completions), 1);
        QCOMPARE(errors.count(), 0);

        // Streamed by the player and downloaded beside it, both with the token.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(cacheFile), 10'000);
        QCOMPARE(QFile(cacheFile).size(), clip.size());
        const QList<Json> requests = requestsFor(service, QStringLiteral("/media/stream.mp4"));
        QVERIFY(std::any_of(requests.cbegin(), requests.cend(), fromPlayer));
        QVERIFY(!std::all_of(requests.cbegin(), requests.cend(), fromPlayer));
        for (const Json &request : requests)
            QCOMPARE(header(request, "Authorization"), "Bearer " + QString::fromLatin1(token));
        view.reset();

        // The next showing is a new player that plays the file from disk alone.
        QVERIFY(service.clearRequests());
        auto again = showView(item);
        QVERIFY(again->player());
        QTRY_COMPARE_WITH_TIMEOUT(controller->epoch(), epoch + 2, 20'000);
        QVERIFY(requestsFor(service, QStringLiteral("/media/stream.mp4")).isEmpty());
    }

    // The stream goes through the proxy's CONNECT tunnel: the proxy learns the
    // service's name and port, and nothing of the token.
    void streamsThroughTheProxy()
    {
        ConnectProxy proxy;
        const ProxySettings proxies = ProxySettings::fromLookup([&](const char *name) {
            return qstrcmp(name, "https_proxy") == 0 ? proxy.address().toUtf8() : QByteArray();
        });
        const auto item
            = videoItem(QStringLiteral("proxied"), mediaUrl(QStringLiteral("proxied.mp4")));
        const qint64 epoch = controller->epoch();
        auto view = showView(item, nullptr, &proxies);
        QSignalSpy completions(view->player(), &MpvVideoItem::completedChanged);
        QTRY_COMPARE_WITH_TIMEOUT(controller->epoch(), epoch + 1, 20'000);
        QCOMPARE(trueCount(completions), 1);
        const QString tunnel = QStringLiteral("CONNECT localhost:%1 ").arg(service.port());
        QVERIFY2(!proxy.requestLines.isEmpty() && proxy.requestLines.first().startsWith(tunnel),
            qPrintable(proxy.requestLines.join(u'|')));
        QVERIFY(!proxy.tunnelled.isEmpty());
        QVERIFY(!proxy.tunnelled.contains(token));
        const QList<Json> requests = requestsFor(service, QStringLiteral("/media/proxied.mp4"));
        QVERIFY(std::any_of(requests.cbegin(), requests.cend(), fromPlayer));
    }

    void cachedVideoIsOpenedFromDiskWithoutRequests()
    {
        // The service has no such file: only the local copy can play.
        const auto item = videoItem(QStringLiteral("local"), mediaUrl(QStringLiteral("local.mp4")));
        QVERIFY(QDir().mkpath(cache->directory()));
        QFile copy(cache->directory() + u'/' + cache->keyFor(*item));
        QVERIFY(copy.open(QIODevice::WriteOnly));
        QCOMPARE(copy.write(clip), clip.size());
        copy.close();

        const qint64 epoch = controller->epoch();
        auto view = showView(item);
        QSignalSpy errors(view->player(), &MpvVideoItem::errorOccurred);
        QTRY_COMPARE_WITH_TIMEOUT(controller->epoch(), epoch + 1, 20'000);
        QCOMPARE(errors.count(), 0);
        QVERIFY(service.requests().empty());
    }

    void failuresAreReported_data()
    {
        QTest::addColumn<QString>("address"); // {media}: the service's media folder
        QTest::addColumn<Json>("rules");
        QTest::addColumn<bool>("trustService");
        // Only the watch on the picture notices; else the player or the view
        // must report without the clock moving.
        QTest::addColumn<bool>("stuck");

        const Json none = Json::array();
        QTest::addRow("missing file (404)") << "{media}/missing.mp4" << none << true << false;
        QTest::addRow("not a video") << "{media}/noise.mp4" << none << true << false;
        QTest::addRow("untrusted certificate") << "{media}/clip.mp4" << none << false << false;
        QTest::addRow("port out of range")
            << "https://localhost:99999/media/clip.mp4" << none << true << false;
        QTest::addRow("a page served as a video")
            << "{media}/page.mp4"
            << Json::array({ Json { { "path", "/media/page.mp4" }, { "status", 200 },
                   { "headers", { { "Content-Type", "text/html" } } },
                   { "body", "<!doctype html><html><body>Down for maintenance</body></html>" } } })
            << true << false;
        // Half the file, then silence on an open connection.
        QTest::addRow("stalls after its first bytes")
            << "{media}/clip.mp4"
            << Json::array({ Json {
                   { "path", "/media/clip.mp4" }, { "truncate", true }, { "hang", true } } })
            << true << true;
        // The address is looked up first; the player's own request never gets an answer.
        QTest::addRow("stalls before its first byte")
            << "{media}/clip.mp4"
            << Json::array({ Json { { "path", "/media/clip.mp4" }, { "times", 1 } },
                   Json { { "path", "/media/clip.mp4" }, { "hang", true } } })
            << true << true;
    }

    void failuresAreReported()
    {
        QFETCH(QString, address);
        QFETCH(Json, rules);
        QFETCH(bool, trustService);
        QFETCH(bool, stuck);

        for (const Json &rule : rules)
            QVERIFY(service.script(rule));

        const qint64 epoch = controller->epoch();
        // Its own id each time, so that no case meets a cached copy of another.
        static int showing = 0;
        const auto item = videoItem(QStringLiteral("failing%1").arg(++showing),
            address.replace("{media}", service.origin() + "/media"));
        auto view = showView(item, trustService ? nullptr : &*untrusting);
        QSignalSpy completions(view->player(), &MpvVideoItem::completedChanged);
        QSignalSpy errors(view->player(), &MpvVideoItem::errorOccurred);
        if (stuck) {
            QVERIFY(errorReported(epoch));
            QVERIFY(errors.count() >= 1);
        } else {
            // Told without help from the clock: a failed view turns ready as
            // it reports, and the controller then moves on after its 2 s,
            // well before the picture is watched for.
            QTRY_VERIFY_WITH_TIMEOUT(view->isReady(), 20'000);
            clock.advance(2s);
            QCOMPARE(controller->epoch(), epoch + 1);
        }
        QCOMPARE(trueCount(completions), 0);
    }

    // Media behind object storage: the service's address redirects, and the
    // video still plays on its first showing, the token going only to the service.
    void redirectFromTheServicePlays_data()
    {
        QTest::addColumn<QString>("target"); // {self}: the service's origin; {other}: another
        QTest::addColumn<QString>("finalPath");

        QTest::addRow("another path on the service") << "{self}/media/clip.mp4"
                                                     << "/media/clip.mp4";
        QTest::addRow("another host") << "{other}/bucket/clip.mp4"
                                      << "/bucket/clip.mp4";
    }

    void redirectFromTheServicePlays()
    {
        QFETCH(QString, target);
        QFETCH(QString, finalPath);
        // The same service by number: another origin.
        const QString other = QStringLiteral("https://127.0.0.1:%1").arg(service.port());
        target.replace("{self}", service.origin()).replace("{other}", other);
        QVERIFY(service.script(
            Json { { "path", "/media/hop.mp4" }, { "redirect", target.toStdString() } }));
        QVERIFY(service.script(Json { { "path", "/bucket/clip.mp4" }, { "status", 200 },
            { "headers", { { "Content-Type", "video/mp4" } } },
            { "bodyBase64", clip.toBase64().toStdString() } }));

        const qint64 epoch = controller->epoch();
        static int showing = 0;
        const auto item = videoItem(
            QStringLiteral("hop%1").arg(++showing), mediaUrl(QStringLiteral("hop.mp4")));
        auto view = showView(item);
        QSignalSpy completions(view->player(), &MpvVideoItem::completedChanged);
        QSignalSpy errors(view->player(), &MpvVideoItem::errorOccurred);
        // Ended, not failed: the clock stands still, so no error could move the controller.
        QTRY_COMPARE_WITH_TIMEOUT(controller->epoch(), epoch + 1, 20'000);
        QCOMPARE(trueCount(completions), 1);
        QCOMPARE(errors.count(), 0);

        const QString bearer = "Bearer " + QString::fromLatin1(token);
        const QList<Json> hops = requestsFor(service, QStringLiteral("/media/hop.mp4"));
        QVERIFY(!hops.isEmpty());
        for (const Json &request : hops) {
            QVERIFY(!fromPlayer(request));
            QCOMPARE(header(request, "Authorization"), bearer);
        }
        const QList<Json> played = requestsFor(service, finalPath);
        QVERIFY(std::any_of(played.cbegin(), played.cend(), fromPlayer));
        for (const Json &request : played) {
            const bool onService = !header(request, "Host").startsWith(QLatin1String("127.0.0.1"));
            QCOMPARE(header(request, "Authorization"), onService ? bearer : absent);
        }
    }

    // A local copy that cannot play (a page cached under a video's name, say)
    // fails the item and leaves the cache, so the next showing fetches it anew.
    void cachedCopyThatCannotPlayIsRemoved()
    {
        const auto item = videoItem(QStringLiteral("spoilt"), mediaUrl(QStringLiteral("clip.mp4")));
        const QString path = cache->directory() + u'/' + cache->keyFor(*item);
        QVERIFY(QDir().mkpath(cache->directory()));
        QFile copy(path);
        QVERIFY(copy.open(QIODevice::WriteOnly));
        QVERIFY(copy.write("<!doctype html><html><body>Sign in to continue</body></html>") > 0);
        copy.close();

        const qint64 epoch = controller->epoch();
        auto view = showView(item);
        QTRY_VERIFY_WITH_TIMEOUT(view->isReady(), 20'000);
        clock.advance(2s);
        QCOMPARE(controller->epoch(), epoch + 1);
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(requestsFor(service, QStringLiteral("/media/clip.mp4")).isEmpty());
        view.reset();

        auto again = showView(item);
        QTRY_COMPARE_WITH_TIMEOUT(controller->epoch(), epoch + 2, 20'000);
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(path).size(), clip.size(), 10'000);
    }

    void stillPictureWatch_data()
    {
        QTest::addColumn<bool>("background");
        QTest::addRow("plays to its end") << false;
        QTest::addRow("paused in the background") << true;
    }

    // Only a picture that should move and does not is stuck: not one that
    // moves while the clock runs far faster than the video, not a paused one,
    // not the last frame held at the end.
    void stillPictureWatch()
    {
        QFETCH(bool, background);
        const auto item
            = videoItem(QStringLiteral("watched"), mediaUrl(QStringLiteral("clip.mp4")));
        auto view = showView(item);
        MpvVideoItem *player = view->player();
        QSignalSpy errors(player, &MpvVideoItem::errorOccurred);
        QSignalSpy swaps(window.get(), &QQuickWindow::frameSwapped);

        if (background) {
            QTRY_VERIFY_WITH_TIMEOUT(player->hasFrame(), 15'000);
            emit qGuiApp->applicationStateChanged(Qt::ApplicationHidden);
            QTRY_VERIFY_WITH_TIMEOUT(player->isPaused(), 5'000);
        } else {
            // A second of the clock for every picture drawn: 50 frames make
            // far more than the longest standstill allowed.
            int seconds = 0;
            while (!player->isCompleted()) {
                QVERIFY(swaps.wait(10'000) || player->isCompleted());
                clock.advance(1s);
                ++seconds;
            }
            QVERIFY(seconds > 20);
        }
        clock.advance(60s);
        QCOMPARE(errors.count(), 0);
        emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    }

    void wallClockStepLeavesAPlayingVideoAlone_data()
    {
        QTest::addColumn<int>("stepMinutes");
        QTest::addRow("an hour forward") << 60;
        QTest::addRow("an hour back") << -60;
    }

    // NTP steps the wall clock while a video plays from its cached copy, just
    // before the watch looks at the picture again: nothing has stopped, so
    // the video plays on to its end and its copy stays.
    void wallClockStepLeavesAPlayingVideoAlone()
    {
        QFETCH(int, stepMinutes);
        const auto item = videoItem(
            QStringLiteral("stepped%1").arg(stepMinutes), mediaUrl(QStringLiteral("clip.mp4")));
        const QString path = cache->directory() + u'/' + cache->keyFor(*item);
        QVERIFY(QDir().mkpath(cache->directory()));
        QFile copy(path);
        QVERIFY(copy.open(QIODevice::WriteOnly));
        QCOMPARE(copy.write(clip), clip.size());
        copy.close();

        // The watch's timer alone on its clock, so that the step can land
        // between the last move the watch saw and its next look.
        ManualScheduler watchClock;
        auto view = showView(item, nullptr, nullptr, &watchClock);
        MpvVideoItem *player = view->player();
        QSignalSpy errors(player, &MpvVideoItem::errorOccurred);
        QSignalSpy swaps(window.get(), &QQuickWindow::frameSwapped);
        QTRY_VERIFY_WITH_TIMEOUT(player->hasFrame(), 15'000);
        // A second of the clock for every picture drawn, as in the still-picture watch.
        bool stepped = false;
        while (!player->isCompleted()) {
            QVERIFY(swaps.wait(10'000) || player->isCompleted());
            const auto watchLooks = watchClock.untilNextTimer();
            if (!stepped && watchLooks && *watchLooks <= 1s) {
                watchClock.stepWallClock(std::chrono::minutes(stepMinutes));
                stepped = true;
            }
            watchClock.advance(1s);
        }
        QVERIFY(stepped);
        QCOMPARE(errors.count(), 0);
        QVERIFY(QFileInfo::exists(path));
        QVERIFY(service.requests().empty());
    }

    // Hardware decoding is asked for where there is a device to decode on;
    // without one (as on a test machine) the player decodes in software without probing,
    // and the clip plays to its end with nothing reported.
    void decodesInSoftwareWhereThereIsNoGpu()
    {
        const qint64 epoch = controller->epoch();
        const auto item
            = videoItem(QStringLiteral("decoding"), mediaUrl(QStringLiteral("clip.mp4")));
        auto view = showView(item);
        MpvVideoItem *player = view->player();
        QSignalSpy errors(player, &MpvVideoItem::errorOccurred);
        QTRY_VERIFY_WITH_TIMEOUT(player->hasFrame(), 15'000);
        const QByteArray chosen = chosenHardwareDecoding();
        QCOMPARE(MpvVideoItemTestAccess::property(*player, "hwdec"), chosen);
        if (chosen == "no")
            QCOMPARE(MpvVideoItemTestAccess::property(*player, "hwdec-current"), QByteArray("no"));
        QTRY_COMPARE_WITH_TIMEOUT(controller->epoch(), epoch + 1, 20'000);
        QVERIFY(player->isCompleted());
        QCOMPARE(errors.count(), 0);
    }

    void playerShutDownIsAFailure()
    {
        const qint64 epoch = controller->epoch();
        const auto item
            = videoItem(QStringLiteral("quitting"), mediaUrl(QStringLiteral("clip.mp4")));
        auto view = showView(item);
        MpvVideoItem *player = view->player();
        QSignalSpy errors(player, &MpvVideoItem::errorOccurred);
        QTRY_VERIFY_WITH_TIMEOUT(player->hasFrame(), 15'000);

        QVERIFY(MpvVideoItemTestAccess::quit(*player));
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 10'000);
        clock.advance(2s);
        QCOMPARE(controller->epoch(), epoch + 1);
        // Nothing more is asked of the player that went away.
        QVERIFY(!QCoro::waitFor(player->open(QUrl::fromLocalFile(clipFile()))));
        QCOMPARE(errors.count(), 1);
    }

    void framesAreDrawnFittedAndCentred()
    {
        // The answer is held back, so the view is on screen before any frame:
        // long enough for a loaded machine to get the view rendering first.
        QVERIFY(service.script(Json { { "path", "/media/clip.mp4" }, { "delayMs", 5000 } }));
        const auto item = videoItem(QStringLiteral("frames"), mediaUrl(QStringLiteral("clip.mp4")));
        auto view = showView(item);
        QTRY_VERIFY_WITH_TIMEOUT(view->player()->isRendering(), 10'000);
        QVERIFY(blackColumns(onScreen(), 0, windowSize.width()));
        QVERIFY(!view->isReady());

        QImage frame;
        QTRY_VERIFY_WITH_TIMEOUT(colourful(frame = onScreen(), QRect(100, 20, 440, 320)), 15'000);
        // Told from the render thread, through the event loop.
        QTRY_VERIFY_WITH_TIMEOUT(view->isReady(), 5'000);
        QCOMPARE(frame.size(), windowSize);
        // Pillar-boxed: 480 wide in the middle, black bands of 80 at the sides.
        QVERIFY(blackColumns(frame, 0, 78));
        QVERIFY(blackColumns(frame, 562, 640));
        QVERIFY(!blackColumns(frame, 82, 90));
        QVERIFY(!blackColumns(frame, 550, 558));
        if (const QString shot = qEnvironmentVariable("KROVA_VIDEO_SCREENSHOT"); !shot.isEmpty())
            frame.save(shot);

        // The last frame stays up after the end, for the fade to the next item:
        // the player, drawn again once it has ended, still draws it.
        QTRY_VERIFY_WITH_TIMEOUT(view->player()->isCompleted(), 20'000);
        view->player()->update();
        QVERIFY(colourful(onScreen(), QRect(100, 20, 440, 320)));
    }

    // The picture of the flat clip and its bands, seen through `opacity` over
    // the backdrop: one opaque picture blended at that opacity. Were its black
    // and its picture drawn each at that opacity, the item behind would be
    // darkened twice.
    void verifyFlatBlend(qreal opacity)
    {
        const auto blend = [opacity](QRgb over, QRgb under) {
            const auto channel
                = [opacity](int a, int b) { return qRound(opacity * a + (1 - opacity) * b); };
            return qRgb(channel(qRed(over), qRed(under)), channel(qGreen(over), qGreen(under)),
                channel(qBlue(over), qBlue(under)));
        };
        const QRgb picture = blend(flatColour, backdrop);
        const QRgb band = blend(0x000000, backdrop);
        const auto near = [](QRgb actual, QRgb expected) {
            return qAbs(qRed(actual) - qRed(expected)) <= 8
                && qAbs(qGreen(actual) - qGreen(expected)) <= 8
                && qAbs(qBlue(actual) - qBlue(expected)) <= 8;
        };
        QImage frame;
        QTRY_VERIFY_WITH_TIMEOUT(
            near((frame = onScreen()).pixel(320, 180), picture) && near(frame.pixel(40, 180), band),
            5'000);
        Q_UNUSED(frame);
    }

    void fadesAsOnePicture_data()
    {
        QTest::addColumn<qreal>("opacity");
        QTest::addRow("opaque") << 1.0;
        QTest::addRow("half") << 0.5;
        QTest::addRow("a quarter") << 0.25;
    }

    // A view fading over the item before it blends as one opaque picture.
    void fadesAsOnePicture()
    {
        QFETCH(qreal, opacity);
        window->setColor(QColor::fromRgb(backdrop));
        const auto restoreColour = qScopeGuard([&] { window->setColor(Qt::white); });
        const auto item = videoItem(QStringLiteral("flat"), mediaUrl(QStringLiteral("flat.mp4")));
        auto view = showView(item);
        view->setOpacity(opacity);
        QTRY_VERIFY_WITH_TIMEOUT(view->player()->hasFrame(), 15'000);
        verifyFlatBlend(opacity);
    }

    // The next item waits, unseen, and is grabbed small, frame after frame,
    // to see whether it has painted (as a web page is): the grab's render pass
    // must not leave its GL state (such as its 160x90 scissor) to the
    // picture drawn into the window, which went black with it.
    void pictureStaysWhileTheNextItemIsGrabbed()
    {
        window->setColor(QColor::fromRgb(backdrop));
        const auto restoreColour = qScopeGuard([&] { window->setColor(Qt::white); });
        const auto item = videoItem(QStringLiteral("shown"), mediaUrl(QStringLiteral("flat.mp4")));
        auto view = showView(item);
        QTRY_VERIFY_WITH_TIMEOUT(view->player()->isCompleted(), 20'000);
        QVERIFY(view->player()->drawsToWindow());

        QQuickItem waiting(window->contentItem());
        waiting.setSize(QSizeF(windowSize));
        waiting.setOpacity(0);
        int grabs = 0;
        QImage frame;
        while (grabs < 5) {
            QSharedPointer<QQuickItemGrabResult> grab = waiting.grabToImage(QSize(160, 90));
            QVERIFY(grab);
            QSignalSpy ready(grab.data(), &QQuickItemGrabResult::ready);
            QVERIFY(ready.wait(5'000));
            ++grabs;
            frame = onScreen();
            QVERIFY2(!isBlack(frame.pixel(320, 180)), "the picture went black during a grab");
        }
        verifyFlatBlend(1.0);
    }

    void drawsStraightIntoTheWindowOnlyWhenItIsThePicture_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("straight");
        QTest::addRow("fills the window") << QString() << true;
        QTest::addRow("fading") << QStringLiteral("opacity") << false;
        QTest::addRow("in a fading parent") << QStringLiteral("parent opacity") << false;
        QTest::addRow("turned half round") << QStringLiteral("rotation") << false;
        QTest::addRow("smaller than the window") << QStringLiteral("size") << false;
        QTest::addRow("in a clipping parent") << QStringLiteral("clip") << false;
        // The scene draws what lies beneath over a picture drawn into the window.
        QTest::addRow("over a painted sibling") << QStringLiteral("painted beneath") << false;
        QTest::addRow("over a sibling painted below by z")
            << QStringLiteral("painted beneath by z") << false;
        QTest::addRow("over a transparent sibling") << QStringLiteral("hidden beneath") << true;
        QTest::addRow("under a small painted item") << QStringLiteral("painted above") << true;
    }

    // Straight into the window only while nothing else could show; the picture
    // is on screen either way.
    void drawsStraightIntoTheWindowOnlyWhenItIsThePicture()
    {
        QFETCH(QString, change);
        QFETCH(bool, straight);
        QQuickItem holder(window->contentItem());
        holder.setSize(QSizeF(windowSize));
        const auto item = videoItem(QStringLiteral("mode"), mediaUrl(QStringLiteral("clip.mp4")));
        auto view = showView(item);
        // Grey, so that it never passes for the picture's colours.
        std::unique_ptr<QQuickItem> painted;
        const auto paint = [&](QSizeF size) {
            QQmlComponent rectangle(&engine);
            rectangle.setData("import QtQuick\nRectangle { color: \"#808080\" }", QUrl());
            painted.reset(qobject_cast<QQuickItem *>(rectangle.create()));
            if (!painted)
                qFatal("Rectangle: %s", qPrintable(rectangle.errorString()));
            painted->setParentItem(&holder);
            painted->setSize(size);
        };
        if (change == QLatin1String("painted beneath") || change == QLatin1String("hidden beneath"))
            paint(QSizeF(windowSize));
        if (change == QLatin1String("hidden beneath"))
            painted->setOpacity(0);
        view->setParentItem(&holder);
        if (change == QLatin1String("painted beneath by z")) {
            paint(QSizeF(windowSize));
            painted->setZ(-1);
        } else if (change == QLatin1String("painted above")) {
            paint(QSizeF(8, 8));
        }
        if (change == QLatin1String("opacity"))
            view->setOpacity(0.99);
        else if (change == QLatin1String("parent opacity"))
            holder.setOpacity(0.99);
        else if (change == QLatin1String("rotation"))
            view->setRotation(180);
        else if (change == QLatin1String("size"))
            view->setWidth(windowSize.width() - 2);
        else if (change == QLatin1String("clip"))
            holder.setClip(true);
        QTRY_VERIFY_WITH_TIMEOUT(colourful(onScreen(), QRect(100, 20, 438, 320)), 15'000);
        // The choice is made before each frame: a few frames on, it has been made.
        QSignalSpy frames(window.get(), &QQuickWindow::frameSwapped);
        QTRY_VERIFY(frames.count() >= 3);
        QCOMPARE(view->player()->drawsToWindow(), straight);
        // And back once nothing else could show.
        view->setOpacity(1);
        view->setRotation(0);
        view->setSize(QSizeF(windowSize));
        holder.setOpacity(1);
        holder.setClip(false);
        painted.reset();
        QTRY_VERIFY(view->player()->drawsToWindow());
        QVERIFY(colourful(onScreen(), QRect(100, 20, 440, 320)));
    }

    // A fade starts after the end, when no new frame will come: the last frame
    // must move from the window into the faded picture all the same.
    void fadeAfterTheEndShowsTheLastFrame()
    {
        window->setColor(QColor::fromRgb(backdrop));
        const auto restoreColour = qScopeGuard([&] { window->setColor(Qt::white); });
        const auto item = videoItem(QStringLiteral("ended"), mediaUrl(QStringLiteral("flat.mp4")));
        auto view = showView(item);
        QTRY_VERIFY_WITH_TIMEOUT(view->player()->isCompleted(), 20'000);
        QVERIFY(view->player()->drawsToWindow());
        verifyFlatBlend(1.0);

        view->setOpacity(0.5);
        verifyFlatBlend(0.5);
        QVERIFY(!view->player()->drawsToWindow());
    }

    void pausesOnlyInTheBackground_data()
    {
        QTest::addColumn<Qt::ApplicationState>("state");
        QTest::addColumn<bool>("pauses");

        QTest::addRow("inactive (focus lost)") << Qt::ApplicationInactive << false;
        QTest::addRow("hidden") << Qt::ApplicationHidden << true;
        QTest::addRow("suspended") << Qt::ApplicationSuspended << true;
    }

    void pausesOnlyInTheBackground()
    {
        QFETCH(Qt::ApplicationState, state);
        QFETCH(bool, pauses);

        const qint64 epoch = controller->epoch();
        const auto item
            = videoItem(QStringLiteral("pausing"), mediaUrl(QStringLiteral("clip.mp4")));
        auto view = showView(item);
        MpvVideoItem *player = view->player();
        QTRY_VERIFY_WITH_TIMEOUT(colourful(onScreen(), QRect(100, 20, 440, 320)), 15'000);

        emit qGuiApp->applicationStateChanged(state);
        if (!pauses) {
            // Played on to its end (where the player holds the last frame).
            QTRY_COMPARE_WITH_TIMEOUT(controller->epoch(), epoch + 1, 20'000);
            QVERIFY(player->isCompleted());
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(player->isPaused(), 5'000);
        emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
        // Resumed, the player would play on to its end, less than the clip away.
        // A second player, started now, plays the whole clip.
        MpvVideoItem reference;
        reference.setParentItem(window->contentItem());
        reference.setSize(QSizeF(16, 16));
        QVERIFY(QCoro::waitFor(reference.open(QUrl::fromLocalFile(clipFile()))));
        QTRY_VERIFY_WITH_TIMEOUT(reference.isCompleted(), 20'000);
        QVERIFY(player->isPaused());
        QVERIFY(!player->isCompleted());
        QCOMPARE(controller->epoch(), epoch);
    }

    void viewGoneBeforeItsFirstFrameOpensNothing()
    {
        const qint64 epoch = controller->epoch();
        const auto unseen
            = videoItem(QStringLiteral("unseen"), mediaUrl(QStringLiteral("unseen.mp4")));
        showView(unseen);

        // A second view plays to its end meanwhile: time enough for the first.
        const auto item = videoItem(QStringLiteral("seen"), mediaUrl(QStringLiteral("clip.mp4")));
        auto view = showView(item);
        QTRY_COMPARE_WITH_TIMEOUT(controller->epoch(), epoch + 1, 20'000);
        QVERIFY(!requestsFor(service, QStringLiteral("/media/clip.mp4")).isEmpty());
        // Its address may have been looked up before the view went; the player never asked.
        const QList<Json> unseenRequests
            = requestsFor(service, QStringLiteral("/media/unseen.mp4"));
        QVERIFY(std::none_of(unseenRequests.cbegin(), unseenRequests.cend(), fromPlayer));
        QVERIFY(!QFile::exists(cache->directory() + u'/' + cache->keyFor(*unseen)));
    }

    void headersTravelWholeAndOnlyWhenWellFormed()
    {
        MpvVideoItem player;
        player.setParentItem(window->contentItem());
        player.setSize(QSizeF(windowSize));
        player.setTlsCaFile(trust->caBundleFile());
        const QString bearer = "Bearer " + QString::fromLatin1(token);

        // A line break would smuggle in a header of its own.
        QVERIFY(!QCoro::waitFor(player.open(QUrl(mediaUrl(QStringLiteral("clip.mp4"))),
            { { QStringLiteral("Authorization"), bearer },
                { QStringLiteral("X-Krova-Test"), QStringLiteral("a\r\nX-Injected: yes") } })));

        // A value with commas stays one header.
        QVERIFY(QCoro::waitFor(player.open(QUrl(mediaUrl(QStringLiteral("clip.mp4"))),
            { { QStringLiteral("Authorization"), bearer },
                { QStringLiteral("X-Krova-Test"), QStringLiteral("a, b,c") } })));
        QTRY_VERIFY_WITH_TIMEOUT(player.isCompleted(), 20'000);
        const QList<Json> requests = requestsFor(service, QStringLiteral("/media/clip.mp4"));
        QVERIFY(!requests.isEmpty());
        for (const Json &request : requests) {
            QCOMPARE(header(request, "X-Krova-Test"), QStringLiteral("a, b,c"));
            QCOMPARE(header(request, "Authorization"), bearer);
            QCOMPARE(header(request, "X-Injected"), absent);
        }
    }

    void trustBundleIsPrivateAndHoldsTheSystemRootsToo()
    {
        const QString bundle = trust->caBundleFile();
        QVERIFY(!bundle.isEmpty());
        // One bundle for the extra certificates, shared by every player and copy.
        const TrustConfig copy = *trust;
        QCOMPARE(copy.caBundleFile(), bundle);
        const QDir folder = QFileInfo(bundle).dir();
        QVERIFY(folder.dirName().startsWith(QStringLiteral("krova-ca-")));
        QCOMPARE(folder.entryList(QDir::Files), QStringList { QFileInfo(bundle).fileName() });
        QCOMPARE(modeOf(folder.path()), mode_t(0700));
        QCOMPARE(modeOf(bundle), mode_t(0600));

        const QList<QSslCertificate> trusted = QSslCertificate::fromPath(bundle);
        const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
        QVERIFY(!system.isEmpty());
        QVERIFY(trusted.contains(system.first()));
        QVERIFY(trusted.contains(QSslCertificate::fromPath(service.caFile()).first()));
    }

    void cleanupTestCase()
    {
        window.reset();
        controller->dispose();
    }
};

QTEST_MAIN(TestVideoItemView)
#include "tst_video_item_view.moc"
