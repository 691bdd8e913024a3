/*
 * Runs the image, rendered-image and web item views in real windows against a local HTTPS service,
 * and checks what reaches the screen, when a view counts as ready and which failures reach the
 * controller. A test scripts the service's answers for a path of its own, shows a view with a
 * context from contextFor, then waits for a pixel colour, a request count or an error report.
 * Network and page loading run in real time, while refresh periods and waiting limits run on a
 * manual clock that tests advance. Engine, service and that clock last for the whole run; the
 * controller rig is built anew for each test row. Rules scripted for one path are expected to be
 * used up in the order they were added.
 */
#include "api.h"
#include "disk_queue.h"
#include "player_controller.h"
#include "service_media_source.h"
#include "support/api_test_access.h"
#include "support/dev_service.h"
#include "support/fake_api.h"
#include "support/fake_cache.h"
#include "support/fake_store.h"
#include "support/gui_toolkit.h"
#include "support/manual_scheduler.h"
#include "support/pictures.h"
#include "support/private_folders.h"
#include "ui/image_item_view.h"
#include "ui/render_item_view.h"
#include "ui/web_item_view.h"

#include <QDir>
#include <QPointer>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWebEngineProfile>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

using namespace krova;
using namespace krova::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// The test colours carry no alpha, because rgb() strips it from grabbed pixels before the two are
// compared.
constexpr QRgb red = 0xff0000;
constexpr QRgb green = 0x00ff00;
// Behind every view, so that an empty view shows it.
constexpr QRgb backdrop = 0x0000ff;
// Has to match the 30 that the refresh tests write into their items, since they advance the view
// clock by this much to reach exactly one refresh.
constexpr auto refreshSec = 30s;
const QString origin = QStringLiteral("https://screens.example:8443");

// A grabbed pixel carries its alpha in the top byte, so opaque red reads 0xffff0000. The mask
// turns it into 0xff0000, which compares equal to the constants above.
QRgb rgb(const QImage &image, QPoint point)
{
    return image.pixel(point) & 0xffffff;
}

// Builds a program item through the same JSON parsing that a real program goes through. The type
// stays IMAGE whatever the kind, so a test picks the view by its QML type name and not by this
// item.
ProgramItemPtr item(
    const QString &kind, const QString &src, std::optional<nlohmann::json> refresh = std::nullopt)
{
    nlohmann::json json = { { "id", "item" }, { "mediaId", "media" }, { "type", "IMAGE" },
        { "name", "An item" }, { "kind", kind.toStdString() }, { "src", src.toStdString() } };
    // No value leaves the key out, while a value holding JSON null still writes it. The refresh
    // timer test needs the two cases to stay apart.
    if (refresh)
        json["refreshSec"] = *refresh;
    return ProgramItem::fromJson(json);
}

// The controller's clock. An item error that the controller accepts (one for
// its current epoch) arms its 2 s retry as a one-shot timer; the item itself
// lasts an hour, so every 2 s one-shot is an accepted error report.
class ReportCountingScheduler final : public Scheduler
{
public:
    std::unique_ptr<Timer> singleShot(
        std::chrono::milliseconds delay, std::function<void()> callback) override
    {
        // Counts when the timer is armed, not when it fires, so a report is visible at once even
        // though this clock stands still.
        if (delay == 2s)
            ++reports;
        return clock.singleShot(delay, std::move(callback));
    }
    std::unique_ptr<Timer> periodic(
        std::chrono::milliseconds period, std::function<void()> callback) override
    {
        return clock.periodic(period, std::move(callback));
    }
    Instant now() const override { return clock.now(); }
    SteadyInstant steadyNow() const override { return clock.steadyNow(); }

    // No test advances this clock, so an armed retry never fires and cannot move the controller on
    // while a test is still looking at its view.
    ManualScheduler clock;
    int reports = 0;
};

// A real controller playing a one-item program, for the views to report to.
struct Controller
{
    // Members are built from top to bottom and destroyed in reverse. The controller refers to
    // those before it, so it has to stay last; the journal likewise needs the folder, the
    // scheduler and the disk queue before it.
    FakeStore store;
    FakeService api;
    ReportCountingScheduler scheduler;
    RecordingPruner cache;
    QTemporaryDir data;
    DiskQueue disk { DiskQueue::Mode::Manual };
    PlayJournal journal { data.path(), scheduler, disk };
    PlayUploader uploader { &api, scheduler, journal };
    PlayerController controller { &api, scheduler, cache, journal, uploader,
        RebootTokenStore(&store) };

    Controller()
    {
        // Has to be set before start(), so that the controller's request for a program finds an
        // answer. The one item lasts 3'600'000 ms, which is an hour, so its end cannot be mistaken
        // for a 2 s retry.
        api.autoProgram = [](PendingCall &call) {
            const nlohmann::json only = { { "id", "a" }, { "mediaId", "m" }, { "type", "IMAGE" },
                { "durationMs", 3'600'000 } };
            call.answer(Program::fromJson(nlohmann::json {
                { "revision", 1 }, { "items", nlohmann::json::array({ only }) } }));
        };
        controller.start();
    }
};

// An item view built as the player screen builds it: its QML type looked up from
// a document beside the module's own, its context set before it completes, then
// put into a window of its own.
class Shown
{
public:
    // The order matters: context, then prepare, then completion, then window. Whatever prepare
    // sets, such as an opacity of 0, is in place before the view completes and before anything is
    // shown.
    Shown(QQmlEngine &engine, const QString &type, ItemViewContext context,
        const std::function<void(ItemView *)> &prepare = {}, QSize size = { 800, 600 })
    {
        window.setColor(QColor::fromRgb(backdrop));
        window.resize(size);
        QQmlComponent component(&engine);
        component.setData(QStringLiteral("import Krova\n%1 {}\n").arg(type).toUtf8(),
            QUrl(QStringLiteral("qrc:/qt/qml/Krova/qml/ItemViewTest.qml")));
        // beginCreate stops short of completing the object, which leaves room to set the context.
        // It has to be paired with completeCreate below.
        QObject *object = component.beginCreate(engine.rootContext());
        view = qobject_cast<ItemView *>(object);
        // A wrong type name or a QML error leaves the view null and the window hidden. as() then
        // gives null, which is why some tests check it before they use it.
        if (!view) {
            qWarning() << component.errorString();
            delete object;
            return;
        }
        // The destructor deletes the view, so the JavaScript garbage collector must not delete it
        // as well.
        QQmlEngine::setObjectOwnership(view, QQmlEngine::CppOwnership);
        view->setContext(std::move(context));
        if (prepare)
            prepare(view);
        component.completeCreate();
        // The visual parent only places the view in the scene and does not own it. The size is
        // given by hand, since nothing here lays the view out.
        view->setParentItem(window.contentItem());
        view->setSize(size);
        window.show();
    }
    // Runs before the members are destroyed, so the view goes while its window still exists. If
    // something else has deleted the view already, the QPointer is null and the delete does
    // nothing.
    ~Shown() { delete view.data(); }
    Shown(const Shown &) = delete;
    Shown &operator=(const Shown &) = delete;

    // Gives null when the view is of another type, was never created or is gone.
    template <typename View> View *as() const { return qobject_cast<View *>(view.data()); }
    // Renders the scene anew for each call and reads it back, so a colour check sees the current
    // state and not an older frame.
    QImage grab() { return window.grabWindow(); }
    QRgb centre() { return rgb(grab(), QPoint(window.width() / 2, window.height() / 2)); }

    QQuickWindow window;
    QPointer<ItemView> view;
};

} // namespace

// QTest calls init and cleanup around each data row and the TestCase pair once around the whole
// run. What a row changes in the members that are not rebuilt, such as the view clock, is still
// there for the next row, so tests rely on differences and on fresh paths.
class TestItemViews : public QObject
{
    Q_OBJECT

    DevService service;
    QSslCertificate devCa;
    FakeStore store;
    // Declared before the API object that is built on it, so that it is destroyed after it.
    std::unique_ptr<HttpClient> http;
    std::unique_ptr<KrovaApi> api;
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<Controller> rig;
    // The clock of the views and their media sources, separate from the controller's. Advancing it
    // makes refreshes and waiting limits fall due without touching the controller's retry.
    ManualScheduler viewClock;
    QTemporaryDir certificates;
    // Never reset, so no two rows share an address and a request count for a new path starts at
    // zero.
    int uniquePath = 0;
    // The local service with its CA; the same without it; another origin.
    std::optional<TrustConfig> serviceTrust;
    std::optional<TrustConfig> untrusting;
    std::optional<TrustConfig> otherOrigin;
    static constexpr auto timePerLoading = 1s;
    // How many loading signals the current row has seen. Each one moved the view clock by
    // timePerLoading, so the product of the two is the time already spent.
    int pageLoadings = 0;

    // The media source of each view, kept until the test ends.
    std::vector<std::unique_ptr<ServiceMediaSource>> sources;

    // Without a trust argument the source trusts the local service and its CA; without a cache it
    // is given none to fall back on. The result can be used for several views in turn, as the
    // last-good-copy test does.
    ItemViewContext contextFor(
        ProgramItemPtr item, const TrustConfig *trust = nullptr, MediaCache *cache = nullptr)
    {
        // The context holds a plain pointer to the source. Each source lives in its own
        // allocation, so that pointer stays valid when the vector grows.
        sources.push_back(std::make_unique<ServiceMediaSource>(
            api.get(), cache, trust ? *trust : *serviceTrust, nullptr, &viewClock));
        // The epoch is read at the time of the call. The controller accepts an error only for its
        // current epoch, so a context made earlier than an epoch change would have its reports
        // ignored.
        return { std::move(item), rig->controller.epoch(), &viewClock, sources.back().get(),
            &rig->controller };
    }
    // Adds one for each logged request whose path matches exactly. It counts over the service's
    // whole log, which is why tests ask for a path from nextPath first.
    int requestsFor(const QString &path)
    {
        int count = 0;
        for (const Json &request : service.requests())
            count += request["path"] == path.toStdString();
        return count;
    }
    // The seventh call for "clock.png", for example, gives /views/7/clock.png. The number makes
    // the path unique, and the stem keeps its file extension.
    QString nextPath(const QString &stem)
    {
        return QStringLiteral("/views/%1/%2").arg(++uniquePath).arg(stem);
    }
    // A rule for `path` that answers `times` requests with `status` and `body`.
    bool answer(const QString &path, int status, const QByteArray &body, int times = 1,
        int delayMs = 0, const char *contentType = "image/png")
    {
        // The body travels as Base64 because the rule is JSON, which cannot hold the raw bytes of
        // a PNG.
        Json rule = { { "path", path.toStdString() }, { "status", status },
            { "bodyBase64", body.toBase64().toStdString() },
            { "headers", { { "Content-Type", contentType } } } };
        // Zero or less leaves the limit out. Tests pass 0 or -1 when a path has to give the same
        // answer however often it is asked for.
        if (times > 0)
            rule["times"] = times;
        if (delayMs > 0)
            rule["delayMs"] = delayMs;
        return service.script(rule);
    }
    // Runs in the temporary folder, so relative file names in the arguments land there. False
    // covers a program that could not be started, one still running after a minute, a crash and a
    // non-zero exit code.
    bool openssl(const QStringList &arguments)
    {
        QProcess process;
        process.setWorkingDirectory(certificates.path());
        process.start(QStringLiteral("openssl"), arguments);
        return process.waitForFinished(60'000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    }
    // Gives a null certificate when the file holds none or cannot be read, so callers check
    // isNull(). Further certificates in the file are ignored.
    QSslCertificate certificate(const QString &file)
    {
        const auto list = QSslCertificate::fromPath(file);
        return list.isEmpty() ? QSslCertificate() : list.first();
    }

public slots:
    // Each step of a page load takes its time.
    void pageLoadingChanged()
    {
        // Called for every loadingChanged signal of a connected page. Moving the clock here shows
        // that loading time alone does not make a view ready.
        ++pageLoadings;
        viewClock.advance(timePerLoading);
    }

private slots:
    // Nothing else can be set up before the service runs, since its origin, CA file and pairing
    // token come from it. A check that fails here makes QTest skip every test function.
    void initTestCase()
    {
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        devCa = certificate(service.caFile());
        QVERIFY(!devCa.isNull());
        serviceTrust.emplace(service.origin(), QList<QSslCertificate> { devCa });
        untrusting.emplace(service.origin(), QList<QSslCertificate> {});
        otherOrigin.emplace(origin, QList<QSslCertificate> { devCa });
        http = std::make_unique<HttpClient>(serviceTrust->tls());
        api = std::make_unique<KrovaApi>(&store, *serviceTrust, *http);
        const QByteArray token = service.pair();
        QVERIFY(!token.isEmpty());
        KrovaApiTestAccess::saveToken(*api, QString::fromLatin1(token));
        engine = std::make_unique<QQmlEngine>();
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    }

    void init()
    {
        // Rules that an earlier row left unused must not stay behind for this one.
        QVERIFY(service.clearScripts());
        pageLoadings = 0;
        rig = std::make_unique<Controller>();
        // The program is expected to be playing by the time the rig is built. contextFor hands
        // this epoch to the views, so the report counts below depend on it.
        QCOMPARE(rig->controller.epoch(), qint64(1));
    }

    // The row's views are locals of its test function and are gone by now. Only then can the
    // sources they point to be freed, and after them the controller.
    void cleanup()
    {
        sources.clear();
        rig.reset();
    }

    // Every row's views have been deleted by this point, so none outlives the engine that created
    // it.
    void cleanupTestCase() { engine.reset(); }

    // Image and rendered-image views

    void imageIsFittedAndCentred_data()
    {
        // The expected rectangle follows from the smaller of the two scale factors. A 400x200
        // picture in 800x600 could grow 2 times in width and 3 times in height, so it grows 2
        // times to 800x400, and the 200 rows left over are split into bands of 100.
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QSize>("area");
        QTest::addColumn<QRect>("drawn");
        QTest::addRow("wider than the area")
            << QSize(400, 200) << QSize(800, 600) << QRect(0, 100, 800, 400);
        // Here the height limits: 600/400 is 1.5, so the picture is drawn 300 wide, and (800 -
        // 300) / 2 puts its left edge at 250.
        QTest::addRow("taller than the area")
            << QSize(200, 400) << QSize(800, 600) << QRect(250, 0, 300, 600);
        QTest::addRow("small, scaled up")
            << QSize(40, 30) << QSize(800, 600) << QRect(0, 0, 800, 600);
        // Scaling down takes the smaller factor too: 600/3000 is 0.2 against 800/1000, which gives
        // 600x200 with (800 - 200) / 2 = 300 rows above it.
        QTest::addRow("large, scaled down")
            << QSize(3000, 1000) << QSize(600, 800) << QRect(0, 300, 600, 200);
    }
    void imageIsFittedAndCentred()
    {
        QFETCH(QSize, picture);
        QFETCH(QSize, area);
        QFETCH(QRect, drawn);
        const QString name = QStringLiteral("fit-%1.png").arg(++uniquePath);
        QVERIFY(service.addMedia(name, solidPng(picture, red)));
        Shown shown(*engine, "ImageItemView",
            contextFor(item("file", service.origin() + "/media/" + name)), {}, area);
        QVERIFY(shown.as<ImageItemView>());
        // Waits for the decoded picture first and for its colour on screen second, so a failure
        // tells a fetch problem from a drawing problem.
        QTRY_VERIFY_WITH_TIMEOUT(!shown.as<ImageItemView>()->picture().isNull(), 20'000);
        QTRY_COMPARE_WITH_TIMEOUT(shown.centre(), red, 10'000);
        const QImage screen = shown.grab();
        // The points below are in pixels of the area, so the grab has to be exactly that large. A
        // scaled display or a window manager that resizes the window would shift them.
        QCOMPARE(screen.size(), area);
        // Just inside every edge of the picture, and just outside where there is a band.
        const QRect inside = drawn.adjusted(0, 0, -1, -1);
        for (QPoint point :
            { inside.topLeft(), inside.topRight(), inside.bottomLeft(), inside.bottomRight() })
            QCOMPARE(rgb(screen, point), red);
        // QRect counts its bottom row as inside: for a top of 100 and a height of 400 it is 499.
        // The samples are therefore rows 99 and 500, the first ones that must show the window
        // behind the view.
        if (drawn.top() > 0) {
            QCOMPARE(rgb(screen, { area.width() / 2, drawn.top() - 1 }), backdrop);
            QCOMPARE(rgb(screen, { area.width() / 2, drawn.bottom() + 1 }), backdrop);
            QCOMPARE(rgb(screen, { 0, 0 }), backdrop);
        }
        // The same for columns: a left edge of 250 and a width of 300 end at 549, so columns 249
        // and 550 are sampled.
        if (drawn.left() > 0) {
            QCOMPARE(rgb(screen, { drawn.left() - 1, area.height() / 2 }), backdrop);
            QCOMPARE(rgb(screen, { drawn.right() + 1, area.height() / 2 }), backdrop);
        }
        QCOMPARE(rig->scheduler.reports, 0);
    }

    // A body that does not decode is an item error, not a black showing; the
    // view stays unready, so that the item before stays on screen until the
    // controller moves on, instead of a fade into black.
    void undecodableImageFailsAndStaysUnready()
    {
        const QString path = nextPath("junk.png");
        // The status is 200 on purpose. The fetch itself succeeds, and only decoding can turn the
        // answer into an error.
        QVERIFY(answer(path, 200, "<html>sign in to the hotel wifi</html>", 1, 0, "text/html"));
        Shown shown(*engine, "ImageItemView", contextFor(item("file", service.origin() + path)));
        auto *view = shown.as<ImageItemView>();
        QVERIFY(!view->isReady());
        QTRY_COMPARE_WITH_TIMEOUT(rig->scheduler.reports, 1, 20'000);
        QVERIFY(!view->isReady());
        QVERIFY(view->picture().isNull());
        // Blue shows that the view draws nothing at all; a view that filled its area with black
        // would fail here.
        QCOMPARE(shown.centre(), backdrop);
    }

    void failedFetchIsReported_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("status"); // 0: no answer at all
        QTest::addRow("image, 404") << "ImageItemView" << 404;
        QTest::addRow("image, 401 does not unpair") << "ImageItemView" << 401;
        QTest::addRow("image, 500") << "ImageItemView" << 500;
        QTest::addRow("image, connection refused") << "ImageItemView" << 0;
        QTest::addRow("rendered image, 404") << "RenderItemView" << 404;
        QTest::addRow("rendered image, 401") << "RenderItemView" << 401;
    }
    void failedFetchIsReported()
    {
        QFETCH(QString, type);
        QFETCH(int, status);
        // For rows with status 0. Nothing is expected to listen on port 1, so the connection fails
        // without any HTTP status.
        QString src = QStringLiteral("https://localhost:1/nothing.png");
        if (status) {
            const QString path = nextPath("failing.png");
            QVERIFY(answer(path, status, "{}", 1, 0, "application/json"));
            src = service.origin() + path;
        }
        Shown shown(*engine, type, contextFor(item("render", src)));
        // The rows for both view types expect exactly one report, whether the server refused the
        // request or could not be reached.
        QTRY_COMPARE_WITH_TIMEOUT(rig->scheduler.reports, 1, 20'000);
        QVERIFY(!shown.as<ImageCanvas>()->bytes());
        // Nothing to show: the item before stays until the next one.
        QVERIFY(!shown.as<ImageCanvas>()->isReady());
        // A 401 for a picture says nothing about the pairing of the screen. If it were treated
        // like one from the service's API, a single bad picture could unpair the player.
        QVERIFY(!rig->controller.unpaired());
    }

    // A view that goes takes its fetch with it: a server that never answers
    // does not keep a connection for the view, and nothing is reported.
    void aViewThatGoesEndsItsFetch()
    {
        const QString path = nextPath("never.png");
        QVERIFY(service.script(Json { { "path", path.toStdString() }, { "hang", true } }));
        {
            Shown shown(
                *engine, "ImageItemView", contextFor(item("file", service.origin() + path)));
            // The view may go only after its request has arrived; otherwise there would be no open
            // fetch to end.
            QTRY_COMPARE_WITH_TIMEOUT(requestsFor(path), 1, 20'000);
            QVERIFY(!KrovaApiTestAccess::answersHandled(*api));
        }
        // The server never answers this path, so the reply can only be finished because the view's
        // end took the fetch with it.
        QTRY_VERIFY_WITH_TIMEOUT(KrovaApiTestAccess::answersHandled(*api), 20'000);
        QCOMPARE(rig->scheduler.reports, 0);
    }

    void lateSuccessAfterTheViewIsGoneIsDropped()
    {
        const QString path = nextPath("slow.png");
        // The delay of 1000 ms leaves room to destroy the view between the arrival of its request
        // and the answer.
        QVERIFY(answer(path, 200, solidPng({ 10, 10 }, red), 1, 1000));
        {
            Shown shown(
                *engine, "ImageItemView", contextFor(item("file", service.origin() + path)));
            QTRY_COMPARE_WITH_TIMEOUT(requestsFor(path), 1, 20'000);
        }
        // The answer lands on no view. A second view asked for only then has
        // gone the same way when its picture shows.
        QTRY_VERIFY_WITH_TIMEOUT(KrovaApiTestAccess::answersHandled(*api), 20'000);
        const QString after = nextPath("after.png");
        QVERIFY(answer(after, 200, solidPng({ 10, 10 }, green)));
        Shown next(*engine, "ImageItemView", contextFor(item("file", service.origin() + after)));
        QTRY_VERIFY_WITH_TIMEOUT(!next.as<ImageItemView>()->picture().isNull(), 20'000);
        QCOMPARE(rig->scheduler.reports, 0);
    }

    // Without the service or the network an image shows the last copy that
    // was fetched and decoded for its address; an answer that says the image
    // is not there is an error as before. The copy goes with the item.
    void unreachableImageShowsItsLastGoodCopy_data()
    {
        // The name selects the rule below. A name that is not one of the special cases is a number
        // and is used as the HTTP status.
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("fallsBack");
        QTest::addRow("service error") << "503" << true;
        QTest::addRow("answer cut short") << "cut" << true;
        QTest::addRow("a page instead of the picture") << "junk" << true;
        QTest::addRow("no answer") << "hang" << true;
        QTest::addRow("not found") << "404" << false;
    }
    void unreachableImageShowsItsLastGoodCopy()
    {
        QFETCH(QString, failure);
        QFETCH(bool, fallsBack);
        QTemporaryDir folder;
        // Drives the cache only. It is never advanced, so nothing that the cache times on it falls
        // due during the test.
        ManualScheduler pace;
        HttpClient http(serviceTrust->tls());
        MediaCache cache(folder.filePath("krova_media"), *serviceTrust, http, pace);
        const QString path = nextPath("kept.png");
        const ProgramItemPtr shownItem = item("file", service.origin() + path);
        const ItemViewContext context = contextFor(shownItem, nullptr, &cache);

        // Three rules for one path, used by three views in turn: a body that does not decode, a
        // good picture, then the failure under test. The first two answer once each, so the third
        // request meets the failure.
        QVERIFY(answer(path, 200, "not a picture"));
        QVERIFY(answer(path, 200, solidPng({ 64, 48 }, red)));
        if (failure == "cut")
            QVERIFY(service.script(Json { { "path", path.toStdString() }, { "status", 200 },
                { "body", std::string(4096, 'x') }, { "truncate", true } }));
        else if (failure == "hang")
            QVERIFY(service.script(Json { { "path", path.toStdString() }, { "hang", true } }));
        else if (failure == "junk")
            QVERIFY(answer(path, 200, "<html>sign in first</html>", -1, 0, "text/html"));
        else
            QVERIFY(answer(path, failure.toInt(), "{}", -1, 0, "application/json"));
        {
            // The count is compared with its value from before, because the rig keeps counting
            // through all three views.
            const int reports = rig->scheduler.reports;
            Shown undecodable(*engine, "ImageItemView", context);
            QTRY_COMPARE_WITH_TIMEOUT(rig->scheduler.reports, reports + 1, 20'000);
            QVERIFY(!cache.lastImage(*shownItem)); // nothing good to keep yet
        }
        {
            Shown good(*engine, "ImageItemView", context);
            QTRY_COMPARE_WITH_TIMEOUT(good.centre(), red, 20'000);
        }
        // The picture has been on screen, so it was fetched and decoded, which is what earns it a
        // place as the last good copy.
        QVERIFY(cache.lastImage(*shownItem));

        const int reportsBefore = rig->scheduler.reports;
        Shown failed(*engine, "ImageItemView", context);
        if (failure == "hang") {
            // Shown while the request still waits, once it has waited long enough.
            QTRY_COMPARE_WITH_TIMEOUT(requestsFor(path), 3, 20'000);
            // Stops one second short of the limit to show that the copy does not appear early,
            // then crosses it. The third request has to be out by now, since the wait belongs to
            // it.
            viewClock.advance(ImageCanvas::unansweredWait - 1s);
            QVERIFY(failed.as<ImageItemView>()->picture().isNull());
            viewClock.advance(1s);
        }
        // A fallback is silent: the copy is on screen, so the controller is given no reason to
        // move on. With a 404 it is the other way round, with one report and no picture, although
        // a copy exists.
        if (fallsBack) {
            QTRY_COMPARE_WITH_TIMEOUT(failed.centre(), red, 20'000);
            QCOMPARE(rig->scheduler.reports, reportsBefore);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(rig->scheduler.reports, reportsBefore + 1, 20'000);
            QVERIFY(failed.as<ImageItemView>()->picture().isNull());
        }
        QVERIFY(cache.lastImage(*shownItem)); // a failure keeps the copy

        // Pruning with an empty list means that no item is wanted any more, so this item's copy
        // has to go.
        cache.prune({});
        QVERIFY(!cache.lastImage(*shownItem));
    }

    void renderRefreshKeepsThePictureUntilANewOne()
    {
        // One rule for each of the four requests, in order: a red picture, a server error, a body
        // that does not decode, a green picture.
        const QString path = nextPath("clock.png");
        QVERIFY(answer(path, 200, solidPng({ 64, 48 }, red)));
        QVERIFY(answer(path, 500, "{}", 1, 0, "application/json"));
        QVERIFY(answer(path, 200, "not a picture either, but a 200"));
        QVERIFY(answer(path, 200, solidPng({ 64, 48 }, green)));
        Shown shown(
            *engine, "RenderItemView", contextFor(item("render", service.origin() + path, 30)));
        auto *view = shown.as<RenderItemView>();
        // Attached before the first answer has been handled, so that the count at the end includes
        // the red picture.
        QSignalSpy pictures(view, &ImageCanvas::pictureChanged);
        QVERIFY(view->refreshing());
        QTRY_COMPARE_WITH_TIMEOUT(shown.centre(), red, 20'000);

        // A failed refresh is silent and leaves the picture.
        viewClock.advance(refreshSec - 1s);
        // 29 s have passed, one short of the period, so the request made at the start is still the
        // only one.
        QCOMPARE(requestsFor(path), 1);
        viewClock.advance(1s);
        QTRY_COMPARE_WITH_TIMEOUT(requestsFor(path), 2, 20'000);
        // The answer has to be handled before the colour is checked. Without this wait, red would
        // prove nothing, because the failure might not have reached the view yet.
        QTRY_VERIFY_WITH_TIMEOUT(KrovaApiTestAccess::answersHandled(*api), 20'000);
        QCOMPARE(shown.centre(), red);
        QCOMPARE(rig->scheduler.reports, 0);

        // So is a body that does not decode: never black instead of the picture.
        viewClock.advance(refreshSec);
        QTRY_COMPARE_WITH_TIMEOUT(requestsFor(path), 3, 20'000);
        QTRY_VERIFY_WITH_TIMEOUT(KrovaApiTestAccess::answersHandled(*api), 20'000);
        QCOMPARE(shown.centre(), red);

        // The next good one is shown.
        viewClock.advance(refreshSec);
        QTRY_COMPARE_WITH_TIMEOUT(shown.centre(), green, 20'000);
        // The first load and three refreshes; neither failure led to an extra request.
        QCOMPARE(requestsFor(path), 4);
        QCOMPARE(rig->scheduler.reports, 0);
        // Red, then green: nothing came between.
        QCOMPARE(pictures.size(), 2);
    }

    void renderReportsOnlyItsInitialFailure()
    {
        const QString path = nextPath("clock.png");
        // Three failures: the first load and two refreshes. The fourth request gets the picture.
        QVERIFY(answer(path, 404, "{}", 3, 0, "application/json"));
        QVERIFY(answer(path, 200, solidPng({ 64, 48 }, green)));
        Shown shown(
            *engine, "RenderItemView", contextFor(item("render", service.origin() + path, 30)));
        QTRY_COMPARE_WITH_TIMEOUT(rig->scheduler.reports, 1, 20'000);
        // Waits for each request to reach the service before the next period passes, so the loop
        // uses up the two remaining 404 answers one at a time.
        for (int request = 2; request <= 3; ++request) {
            viewClock.advance(refreshSec);
            QTRY_COMPARE_WITH_TIMEOUT(requestsFor(path), request, 20'000);
        }
        viewClock.advance(refreshSec);
        QTRY_COMPARE_WITH_TIMEOUT(shown.centre(), green, 20'000);
        // The failed refreshes' answers have all been handled by now.
        QTRY_VERIFY_WITH_TIMEOUT(KrovaApiTestAccess::answersHandled(*api), 20'000);
        // Still the one report from the first load. The refreshes went on after it, and neither
        // their failures nor the late success changed the count.
        QCOMPARE(rig->scheduler.reports, 1);
    }

    // A refresh does not start while the one before still waits: a render
    // server that stopped answering gets one request, not one per period.
    void renderRefreshWaitsForTheOneRunning()
    {
        const QString path = nextPath("stuck.png");
        QVERIFY(answer(path, 200, solidPng({ 64, 48 }, red)));
        QVERIFY(service.script(Json { { "path", path.toStdString() }, { "hang", true } }));
        Shown shown(
            *engine, "RenderItemView", contextFor(item("render", service.origin() + path, 30)));
        QTRY_COMPARE_WITH_TIMEOUT(shown.centre(), red, 20'000);
        // The first fetch has to be over, or the first refresh below would be the one held back
        // and the hanging rule would never be reached.
        QTRY_VERIFY_WITH_TIMEOUT(KrovaApiTestAccess::answersHandled(*api), 20'000);

        // Each refresh makes its request on the spot, so the count is final here.
        for (int period = 0; period < 4; ++period)
            viewClock.advance(refreshSec);
        // Four periods have passed, which would be four requests if each started its own. One is
        // waiting, and the other three periods were skipped.
        QCOMPARE(KrovaApiTestAccess::repliesWaiting(*api), 1);
        // The first load and the refresh that hangs.
        QTRY_COMPARE_WITH_TIMEOUT(requestsFor(path), 2, 20'000);
        QCOMPARE(shown.centre(), red);
    }

    void renderServiceClockIsShown()
    {
        // The service's own rendered image, through the real media path.
        Shown shown(*engine, "RenderItemView",
            contextFor(item("render", service.origin() + "/render/clock.png", 60)));
        // Only a decoded picture is expected, not a particular colour, because the service draws
        // this image itself.
        QTRY_VERIFY_WITH_TIMEOUT(!shown.as<RenderItemView>()->picture().isNull(), 20'000);
        QCOMPARE(rig->scheduler.reports, 0);
    }

    void refreshTimerOnlyForAPositiveRefreshSec_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("refresh"); // JSON; empty: absent
        QTest::addColumn<bool>("timer");
        for (const QString type : { "RenderItemView", "WebItemView", "ImageItemView" }) {
            // A plain image has no refresh of its own, so it must not start a timer even when the
            // item carries a valid period.
            const bool refreshes = type != QLatin1String("ImageItemView");
            QTest::addRow("%s, absent", qPrintable(type)) << type << QByteArray() << false;
            QTest::addRow("%s, null", qPrintable(type)) << type << QByteArray("null") << false;
            QTest::addRow("%s, 0", qPrintable(type)) << type << QByteArray("0") << false;
            QTest::addRow("%s, -5", qPrintable(type)) << type << QByteArray("-5") << false;
            QTest::addRow("%s, 30", qPrintable(type)) << type << QByteArray("30") << refreshes;
            // 9000000000000 s is 9000000000000000 ms, far above the 2147483647 that an int can
            // hold, or about 24.8 days. The row expects a timer with a shortened period and not a
            // missing one.
            QTest::addRow("%s, beyond a timer's range", qPrintable(type))
                << type << QByteArray("9000000000000") << refreshes;
        }
    }
    void refreshTimerOnlyForAPositiveRefreshSec()
    {
        QFETCH(QString, type);
        QFETCH(QByteArray, refresh);
        QFETCH(bool, timer);
        const bool web = type == QLatin1String("WebItemView");
        const QString path = nextPath("refresh.png");
        QVERIFY(answer(path, 200, solidPng({ 8, 8 }, red), 0));
        // Hides the constant of the same name within this function. Empty test data leaves it
        // without a value, so the key is missing from the item, while the text "null" becomes a
        // JSON null.
        std::optional<nlohmann::json> refreshSec;
        if (!refresh.isEmpty())
            refreshSec = nlohmann::json::parse(refresh.toStdString());
        // The web rows use an empty address, so only the timer is under test and no page has to
        // load.
        const ProgramItemPtr shownItem
            = item(web ? "embed" : "render", web ? QString() : service.origin() + path, refreshSec);
        auto shown = std::make_unique<Shown>(*engine, type, contextFor(shownItem, &*otherOrigin));
        QVERIFY(shown->view);
        // The web view also bounds its wait for a first paint with a one-shot.
        QCOMPARE(viewClock.activePeriodicTimers(), timer ? 1 : 0);
        // Qt timers count milliseconds in an int: a longer period must not wrap.
        if (timer)
            QVERIFY(refreshPeriod(*shownItem)->count() <= std::numeric_limits<int>::max());
        // After the view is destroyed no timer of either kind may be left, neither the refresh nor
        // a one-shot, since its callback would reach a view that is gone.
        shown.reset();
        QCOMPARE(viewClock.activeTimers(), 0);
    }

    // Web view

    void wrapperDocument_data()
    {
        QTest::addColumn<QString>("src");
        QTest::addColumn<QString>("framed");
        // Written as it appears inside the HTML attribute, with the ampersand already escaped.
        // Each row joins it with "?" when the address has no query and with "&amp;" when it has
        // one.
        const QString added = "origin=" + origin + "&amp;widget_referrer=" + origin;
        QTest::addRow("YouTube embed without a query")
            << "https://www.youtube.com/embed/abc"
            << "https://www.youtube.com/embed/abc?" + added;
        QTest::addRow("YouTube embed with a query")
            << "https://www.youtube.com/embed/abc?autoplay=1&mute=1"
            << "https://www.youtube.com/embed/abc?autoplay=1&amp;mute=1&amp;" + added;
        QTest::addRow("YouTube embed without www") << "https://youtube.com/embed/abc"
                                                   << "https://youtube.com/embed/abc?" + added;
        QTest::addRow("no-cookie embed")
            << "https://www.youtube-nocookie.com/embed/abc?rel=0"
            << "https://www.youtube-nocookie.com/embed/abc?rel=0&amp;" + added;
        QTest::addRow("no-cookie embed without www")
            << "https://youtube-nocookie.com/embed/abc"
            << "https://youtube-nocookie.com/embed/abc?" + added;
        // An address that already names an origin is only escaped. The next row shows that the
        // text counts wherever it stands, even after a "#".
        QTest::addRow("origin= already there")
            << "https://www.youtube.com/embed/abc?origin=https://a.example&x=1"
            << "https://www.youtube.com/embed/abc?origin=https://a.example&amp;x=1";
        QTest::addRow("origin= anywhere") << "https://www.youtube.com/embed/abc#origin="
                                          << "https://www.youtube.com/embed/abc#origin=";
        QTest::addRow("http does not qualify") << "http://www.youtube.com/embed/abc?a=1&b=2"
                                               << "http://www.youtube.com/embed/abc?a=1&amp;b=2";
        QTest::addRow("hosts compare case-sensitively") << "https://www.YouTube.com/embed/abc"
                                                        << "https://www.YouTube.com/embed/abc";
        QTest::addRow("a look-alike host") << "https://www.youtube.com.example/embed/abc"
                                           << "https://www.youtube.com.example/embed/abc";
        QTest::addRow("not the embed player") << "https://www.youtube.com/watch?v=abc&t=3"
                                              << "https://www.youtube.com/watch?v=abc&amp;t=3";
        QTest::addRow("another site") << "https://player.example/v/1?a=1&b=2"
                                      << "https://player.example/v/1?a=1&amp;b=2";
        QTest::addRow("double quote") << "https://a.example/x\"onload=\"y"
                                      << "https://a.example/x&quot;onload=&quot;y";
        // The ampersand has to be replaced first. In the other order the quote's own &quot; would
        // be escaped again into &amp;quot;. Text that looks escaped already is not recognised, so
        // &amp; becomes &amp;amp;.
        QTest::addRow("ampersand before quote, once each") << "&\"&amp;"
                                                           << "&amp;&quot;&amp;amp;";
        QTest::addRow("nothing else is escaped") << "<'>"
                                                 << "<'>";
        QTest::addRow("relative address") << "/pages/a.html"
                                          << "/pages/a.html";
        QTest::addRow("empty") << ""
                               << "";
    }
    void wrapperDocument()
    {
        QFETCH(QString, src);
        QFETCH(QString, framed);
        // The whole document is compared character by character, so a change to the wrapper page,
        // even in its spacing, has to be repeated here.
        const QString head = QStringLiteral(
            "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
            "content=\"width=device-width,initial-scale=1\"><style>html,body{margin:0;height:100%;"
            "background:#000;overflow:hidden}iframe{position:fixed;inset:0;width:100%;"
            "height:100%;border:0}</style></head><body><iframe src=\"");
        const QString tail
            = QStringLiteral("\" allow=\"autoplay; fullscreen; encrypted-media; "
                             "picture-in-picture\" allowfullscreen></iframe></body></html>");
        QCOMPARE(WebItemView::_wrapEmbed(src, origin), head + framed + tail);
    }

    void certificateVerdict_data()
    {
        // A CA named exactly like the development CA but with a key of its own,
        // and a server certificate from it that does not name its issuer's key:
        // only the signature tells the two apart.
        const QString subject = "/CN=" + devCa.subjectInfo(QSslCertificate::CommonName).join("");
        QVERIFY(
            openssl({ "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", "forged-ca.key", "-out", "forged-ca.pem", "-days", "30",
                "-subj", subject, "-addext", "basicConstraints=critical,CA:TRUE" }));
        // The names match the hosts used in the rows below. The certificate therefore fits its
        // host, and a refusal has to come from its issuer.
        QFile extensions(certificates.filePath("server.ext"));
        QVERIFY(extensions.open(QIODevice::WriteOnly));
        extensions.write("basicConstraints=critical,CA:FALSE\n"
                         "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        // Closing writes the buffered text to disk, where the openssl process reads it.
        extensions.close();
        QVERIFY(openssl(
            { "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", "forged.key", "-out", "forged.csr", "-subj", "/CN=localhost" }));
        QVERIFY(openssl({ "x509", "-req", "-in", "forged.csr", "-CA", "forged-ca.pem", "-CAkey",
            "forged-ca.key", "-set_serial", "7", "-days", "30", "-extfile", "server.ext", "-out",
            "forged.pem" }));
        const QSslCertificate server = certificate(service.tlsDir() + "/server.pem");
        const QSslCertificate forgedCa = certificate(certificates.filePath("forged-ca.pem"));
        const QSslCertificate forged = certificate(certificates.filePath("forged.pem"));
        QVERIFY(!server.isNull() && !forgedCa.isNull() && !forged.isNull());
        // Makes sure that the issuer's name really equals that of the development CA. If it did
        // not, the "same issuer name" row could pass because of the name, without the signature
        // being checked.
        QCOMPARE(forged.issuerInfo(QSslCertificate::CommonName),
            devCa.subjectInfo(QSslCertificate::CommonName));
        const auto systemRoots = QSslConfiguration::systemCaCertificates();

        using Chain = QList<QSslCertificate>;
        QTest::addColumn<Chain>("chain");
        QTest::addColumn<QString>("host");
        QTest::addColumn<Chain>("extra");
        QTest::addColumn<bool>("accepted");
        QTest::addRow("issued by the extra CA")
            << Chain { server } << "localhost" << Chain { devCa } << true;
        QTest::addRow("by IP address")
            << Chain { server } << "127.0.0.1" << Chain { devCa } << true;
        // Servers may send the root along with their own certificate; that neither helps nor harms
        // as long as the root is among the extra CAs.
        QTest::addRow("root sent along")
            << Chain { server, devCa } << "localhost" << Chain { devCa } << true;
        QTest::addRow("one of several extra CAs")
            << Chain { server } << "localhost" << Chain { forgedCa, devCa } << true;
        QTest::addRow("no extra CA (production)")
            << Chain { server } << "localhost" << Chain {} << false;
        // The chain is the one accepted above, so this row fails on the host name alone.
        QTest::addRow("another host")
            << Chain { server } << "screens.example" << Chain { devCa } << false;
        QTest::addRow("same issuer name, other key")
            << Chain { forged } << "localhost" << Chain { devCa } << false;
        // The root at the end of the list is genuine, but it did not sign the first certificate.
        // Finding a known CA somewhere in the chain is not enough.
        QTest::addRow("forged chain sent with the real root")
            << Chain { forged, devCa } << "localhost" << Chain { devCa } << false;
        QTest::addRow("unrelated extra CA")
            << Chain { server } << "localhost" << Chain { forgedCa } << false;
        // Takes at most the first 20 roots of the machine, to show that having many extra CAs does
        // not help a chain that ends in none of them.
        QTest::addRow("system roots as extra CAs")
            << Chain { server } << "localhost" << Chain(systemRoots.mid(0, 20)) << false;
        QTest::addRow("the CA itself as the server")
            << Chain { devCa } << "localhost" << Chain { devCa } << false;
        QTest::addRow("empty chain") << Chain {} << "localhost" << Chain { devCa } << false;
    }
    void certificateVerdict()
    {
        QFETCH(QList<QSslCertificate>, chain);
        QFETCH(QString, host);
        QFETCH(QList<QSslCertificate>, extra);
        QFETCH(bool, accepted);
        QCOMPARE(
            TrustConfig(QStringLiteral("https://localhost"), extra).chainEndsInExtraCa(chain, host),
            accepted);
    }

    // Ordered before the page that is accepted; it also uses another host name,
    // since the engine remembers an accepted certificate for its host.
    void onlyWebAddressesAreLoaded_data()
    {
        QTest::addColumn<QString>("src");
        // A null string marks a refused address, an empty one an accepted address without content.
        // The "empty" row depends on that difference.
        QTest::addColumn<QString>("framed"); // null: refused
        // Each script would name the page it ran in.
        const QString ran = QStringLiteral("top.document.title='ran'");
        QTest::addRow("script") << "javascript:" + ran << QString();
        QTest::addRow("script, upper case") << " JavaScript:" + ran << QString();
        // A browser drops tabs and line breaks anywhere, and control characters in front.
        QTest::addRow("script, a tab in its scheme") << "java\tscript:" + ran << QString();
        QTest::addRow("script, a line break in its scheme") << "java\nscript:" + ran << QString();
        QTest::addRow("script, a control character first") << "\x01javascript:" + ran << QString();
        QTest::addRow("local file") << "file:///etc/passwd" << QString();
        QTest::addRow("data") << "data:text/html,<script>" + ran + "</script>" << QString();
        QTest::addRow("other scheme") << "ftp://files.example/page.html" << QString();
        QTest::addRow("https") << "https://pages.example/page.html"
                               << "https://pages.example/page.html";
        QTest::addRow("relative to the service")
            << "/pages/page.html" << origin + "/pages/page.html";
        QTest::addRow("empty") << ""
                               << "";
    }
    void onlyWebAddressesAreLoaded()
    {
        QFETCH(QString, src);
        QFETCH(QString, framed);
        QCOMPARE(WebItemView::frameAddress(src, origin).value_or(QString()), framed);
        // QString compares null and empty as equal, so the line above cannot tell a refusal from
        // an accepted empty address. This one can.
        QCOMPARE(WebItemView::frameAddress(src, origin).has_value(), !framed.isNull());
        if (!framed.isNull())
            return;
        // Refused at once: an item error, and nothing for the engine to load.
        Shown shown(*engine, "WebItemView", contextFor(item("embed", src)));
        // Compared without waiting, since the refusal happens while the view is being built.
        QCOMPARE(rig->scheduler.reports, 1);
        // Unlike an image that failed, a refused web view does count as ready.
        QVERIFY(shown.view->isReady());
        const PaintProbe *probe = shown.as<WebItemView>()->paintProbe();
        // There is no page whose paint could be awaited, so the probe is either missing or idle.
        QVERIFY(!probe || !probe->isLooking());
        // By the time a page shown after it is on screen, a script loaded
        // into the first would have run.
        const QString path = nextPath("after.html");
        QVERIFY(answer(path, 200,
            "<!doctype html><html><body style=\"margin:0;background:#00ff00\"></body></html>", 0, 0,
            "text/html"));
        Shown after(*engine, "WebItemView", contextFor(item("embed", path)));
        QTRY_VERIFY_WITH_TIMEOUT(after.view->isReady(), 60'000);
        QCOMPARE(after.centre(), green);
        QObject *page = shown.as<WebItemView>()->webController();
        QVERIFY(page);
        QVERIFY(page->property("title").toString() != QLatin1String("ran"));
        // The page shown second loaded without an error, and the refused one was not reported
        // again.
        QCOMPARE(rig->scheduler.reports, 1);
    }

    // Nobody is there to answer a page's dialog or its request for a device:
    // each is refused at once and the page goes on, as it does when its
    // sign-in is refused (it shows what the server sent with the refusal).
    void requestsOfAPageAreRefused_data()
    {
        // Pages with a script start red and turn green only when their request is refused, so
        // green shows both the refusal and that the script went on. The sign-in page is green from
        // the start, since it is the body sent with the 401.
        QTest::addColumn<QByteArray>("page");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("challenge");
        // Dismissing the dialogs makes confirm return false and prompt return null. Either one
        // left open would stop the script and keep the page red.
        QTest::addRow("alert, confirm, prompt")
            << QByteArray("<!doctype html><html><body style=\"margin:0;background:#f00\"><script>"
                          "alert('a'); const yes = confirm('b'); const text = prompt('c', 'd');"
                          "if (yes === false && text === null) document.body.style.background = "
                          "'#0f0';</script></body></html>")
            << 200 << QByteArray();
        QTest::addRow("location") << QByteArray(
            "<!doctype html><html><body style=\"margin:0;background:#f00\"><script>"
            "navigator.geolocation.getCurrentPosition(() => {}, () => "
            "document.body.style.background = '#0f0');</script></body></html>")
                                  << 200 << QByteArray();
        QTest::addRow("camera") << QByteArray(
            "<!doctype html><html><body style=\"margin:0;background:#f00\"><script>"
            "navigator.mediaDevices.getUserMedia({video: true}).catch(() => "
            "document.body.style.background = '#0f0');</script></body></html>")
                                << 200 << QByteArray();
        QTest::addRow("notifications")
            << QByteArray("<!doctype html><html><body style=\"margin:0;background:#f00\"><script>"
                          "Notification.requestPermission().then(p => { if (p === 'denied') "
                          "document.body.style.background = '#0f0'; });</script></body></html>")
            << 200 << QByteArray();
        QTest::addRow("sign-in") << QByteArray(
            "<!doctype html><html><body style=\"margin:0;background:#0f0\">"
            "</body></html>") << 401
                                 << QByteArray("Basic realm=\"screens\"");
    }
    void requestsOfAPageAreRefused()
    {
        QFETCH(QByteArray, page);
        QFETCH(int, status);
        QFETCH(QByteArray, challenge);
        const QString path = nextPath("dialog.html");
        Json rule = { { "path", path.toStdString() }, { "status", status },
            { "bodyBase64", page.toBase64().toStdString() },
            { "headers", { { "Content-Type", "text/html" } } } };
        // Without this header a 401 is an ordinary answer; the browser asks for a sign-in only
        // when the server sends a challenge.
        if (!challenge.isEmpty())
            rule["headers"]["WWW-Authenticate"] = challenge.toStdString();
        QVERIFY(service.script(rule));
        // Refused by the view, not by the engine for want of a dialog to show.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("Failed to load .*dialog")));
        Shown shown(*engine, "WebItemView", contextFor(item("embed", path)));
        QTRY_COMPARE_WITH_TIMEOUT(shown.centre(), green, 60'000);
        QCOMPARE(rig->scheduler.reports, 0);
    }

    // The frame is given the address that was checked, resolved against the
    // service and encoded, not the item's text for the browser to read again.
    void frameGetsTheResolvedAddress()
    {
        const QString path = nextPath("page.html");
        QVERIFY(answer(path, 200,
            "<!doctype html><html><body style=\"margin:0;background:#00ff00\"></body></html>", 0, 0,
            "text/html"));
        // The leading space has to be dropped, the path joined to the service's origin and the "ü"
        // percent-encoded as its UTF-8 bytes C3 BC.
        Shown shown(*engine, "WebItemView", contextFor(item("embed", " " + path + "?a=1&b=ü")));
        QObject *page = shown.as<WebItemView>()->webController();
        QTRY_COMPARE_WITH_TIMEOUT(shown.centre(), green, 60'000);
        // The page is known here only as a QObject, so the method is called by name. The script
        // leaves its result in the document title, which can be read back as a property.
        QVERIFY(QMetaObject::invokeMethod(page, "runJavaScript",
            Q_ARG(
                QString, "document.title = document.querySelector('iframe').getAttribute('src')")));
        // The ampersand is plain again, because getAttribute returns the value after the browser
        // has undone the HTML escaping.
        const QString expected = service.origin() + path + "?a=1&b=%C3%BC";
        QTRY_COMPARE_WITH_TIMEOUT(page->property("title").toString(), expected, 20'000);
        QCOMPARE(rig->scheduler.reports, 0);
    }

    // A frame whose page does not load at all is an item error; a page that
    // answers, whatever its status, is shown as the server sent it.
    void frameThatDoesNotLoadIsAnError_data()
    {
        QTest::addColumn<QString>("src"); // empty: a page of the service
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("reports");
        QTest::addRow("connection refused") << "https://localhost:1/page.html" << 0 << 1;
        // The .invalid domain is reserved and does not resolve, so this row fails at the name
        // lookup and the one before it at the connection.
        QTest::addRow("no such host") << "https://no-such-host.invalid/page.html" << 0 << 1;
        QTest::addRow("not found, with a page") << "" << 404 << 0;
        QTest::addRow("server error, with a page") << "" << 500 << 0;
        QTest::addRow("found") << "" << 200 << 0;
    }
    void frameThatDoesNotLoadIsAnError()
    {
        QFETCH(QString, src);
        QFETCH(int, status);
        QFETCH(int, reports);
        if (src.isEmpty()) {
            // QFETCH makes a local copy, so the address can be replaced here. The path is relative
            // and is resolved against the service.
            src = nextPath("page.html");
            QVERIFY(answer(src, status,
                "<!doctype html><html><body style=\"margin:0;background:#00ff00\"></body></html>",
                0, 0, "text/html"));
        }
        Shown shown(*engine, "WebItemView", contextFor(item("embed", src)));
        if (reports) {
            QTRY_COMPARE_WITH_TIMEOUT(rig->scheduler.reports, reports, 60'000);
            // The error page of the browser, if it draws one, may have any colour but that of the
            // test page.
            QVERIFY(shown.centre() != green);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(shown.centre(), green, 60'000);
            QCOMPARE(rig->scheduler.reports, 0);
        }
    }

    // Two web views of one engine, as in a cross-fade, share its one profile,
    // which keeps its cache, storage and cookies on disk.
    void webViewsShareOnePersistentProfile()
    {
        const QString path = nextPath("page.html");
        QVERIFY(answer(path, 200, "<html></html>", 0, 0, "text/html"));
        const QString src = QStringLiteral("https://127.0.0.1:%1%2").arg(service.port()).arg(path);
        Shown first(*engine, "WebItemView", contextFor(item("embed", src)));
        Shown second(*engine, "WebItemView", contextFor(item("embed", src)));
        auto *profile = qobject_cast<QQuickWebEngineProfile *>(first.as<WebItemView>()->profile());
        QVERIFY(profile);
        QCOMPARE(second.as<WebItemView>()->profile(), profile);
        // Checks the profile that each page really uses, not only the one that the view returns.
        for (const Shown *shown : { &first, &second }) {
            QObject *page = shown->as<WebItemView>()->webController();
            QVERIFY(page);
            QCOMPARE(page->property("profile").value<QObject *>(), profile);
        }
        QVERIFY(!profile->isOffTheRecord());
        QCOMPARE(profile->httpCacheType(), QQuickWebEngineProfile::DiskHttpCache);
        QCOMPARE(
            profile->persistentCookiesPolicy(), QQuickWebEngineProfile::AllowPersistentCookies);
    }

    void refusedCertificateIsALoadError()
    {
        const QString path = nextPath("page.html");
        QVERIFY(answer(
            path, 200, "<html><body style=\"background:#0f0\"></body></html>", 0, 0, "text/html"));
        const QString src = QStringLiteral("https://127.0.0.1:%1%2").arg(service.port()).arg(path);
        // This trust names the service's origin but no extra CA, so nothing vouches for the
        // service's certificate.
        Shown shown(*engine, "WebItemView", contextFor(item("embed", src), &*untrusting));
        QTRY_VERIFY_WITH_TIMEOUT(rig->scheduler.reports >= 1, 60'000);
        // The connection ended during the TLS handshake, before any HTTP request could be sent.
        QCOMPARE(requestsFor(path), 0);
        QVERIFY(shown.centre() != green);
    }

    void pageIsReadyOnceItsPaintIsOnScreen_data()
    {
        QTest::addColumn<QByteArray>("page");
        QTest::addColumn<qreal>("opacity"); // while it waits
        const QByteArray green
            = "<!doctype html><html><body style=\"margin:0;background:#00ff00\"></body></html>";
        // As black as the wrapper until its script paints it.
        const QByteArray late = "<!doctype html><html><body style=\"margin:0;background:#000\">"
                                "<script>setTimeout(() => document.body.style.background = "
                                "'#00ff00', 700)</script></body></html>";
        QTest::addRow("painted at once") << green << 1.0;
        QTest::addRow("black, then painted") << late << 1.0;
        // As the player screen keeps a view until it is ready.
        QTest::addRow("painted at once, waiting invisible") << green << 0.0;
        // Combines both difficulties: the view has to notice the late paint although nothing of it
        // can be seen in the window.
        QTest::addRow("black, then painted, waiting invisible") << late << 0.0;
    }
    void pageIsReadyOnceItsPaintIsOnScreen()
    {
        QFETCH(QByteArray, page);
        QFETCH(qreal, opacity);
        const QString path = nextPath("page.html");
        QVERIFY(answer(path, 200, page, 0, 0, "text/html; charset=utf-8"));
        // Relative: the frame resolves it against the service origin.
        Shown shown(*engine, "WebItemView", contextFor(item("embed", path, 30)),
            [&](ItemView *view) { view->setOpacity(opacity); });
        auto *view = shown.as<WebItemView>();
        QVERIFY(view->webController());
        // Time passes while the engine loads and paints; the view's clock
        // must not be what makes it ready.
        QVERIFY(connect(view->webController(), SIGNAL(loadingChanged(QWebEngineLoadingInfo)), this,
            SLOT(pageLoadingChanged())));
        // Stays empty if the signal never comes, which keeps that failure apart from a wrong
        // colour.
        std::optional<QRgb> onScreenWhenReady;
        // Runs inside the signal, so the grab shows what a viewer would see at the first moment of
        // readiness. The view is made visible first, because in half of the rows it has waited at
        // opacity 0.
        connect(view, &ItemView::readyChanged, this, [&] {
            view->setOpacity(1);
            onScreenWhenReady = shown.centre();
        });
        QTRY_VERIFY_WITH_TIMEOUT(view->isReady(), 60'000);
        QCOMPARE(onScreenWhenReady, std::optional<QRgb>(green));
        // Once the paint was found, the probe has to stop looking.
        QVERIFY(!view->paintProbe()->isLooking());
        QCOMPARE(requestsFor(path), 1);
        // The wrapper page is black around the frame, which covers everything.
        QCOMPARE(rgb(shown.grab(), { 0, 0 }), green);

        // The loading steps have moved this clock by a second each, so 30 s more crosses the 30 s
        // period once and not twice.
        viewClock.advance(refreshSec);
        QTRY_COMPARE_WITH_TIMEOUT(requestsFor(path), 2, 60'000);
        QTRY_COMPARE_WITH_TIMEOUT(shown.centre(), green, 60'000);
        QCOMPARE(rig->scheduler.reports, 0);
    }

    void pageOfOnePlainColourIsReadyAfterTheWait()
    {
        const QString path = nextPath("black.html");
        QVERIFY(answer(path, 200,
            "<!doctype html><html><body style=\"margin:0;background:#000\"></body></html>", 0, 0,
            "text/html; charset=utf-8"));
        Shown shown(*engine, "WebItemView", contextFor(item("embed", path)));
        auto *view = shown.as<WebItemView>();
        // Connected by signature text, because the page is known only as a QObject. That is also
        // why pageLoadingChanged has to be a declared slot.
        QVERIFY(connect(view->webController(), SIGNAL(loadingChanged(QWebEngineLoadingInfo)), this,
            SLOT(pageLoadingChanged())));
        // Loading started and succeeded, and what the engine drew since is black.
        QTRY_COMPARE_WITH_TIMEOUT(pageLoadings, 2, 60'000);
        QTRY_COMPARE_WITH_TIMEOUT(requestsFor(path), 1, 60'000);
        // The page is as black as the wrapper around it, so the probe cannot tell that it has
        // painted and goes on looking.
        QVERIFY(!view->isReady());
        QVERIFY(view->paintProbe()->isLooking());
        // The loading signals have already used up 2 s of the wait. Advancing by the limit less
        // those 2 s lands exactly on it, so a longer wait in the view would fail the next line.
        viewClock.advance(WebItemView::paintWait - timePerLoading * pageLoadings);
        // The limit makes the view ready from within advance(), so no waiting is needed here.
        // Without it, a page that is meant to be black would never be shown.
        QVERIFY(view->isReady());
        QVERIFY(!view->paintProbe()->isLooking());
    }
};

// Creates the application and runs the private slots in the order they are declared. The class is
// defined in a .cpp file, so its generated meta-object code has to be included below it.
QTEST_MAIN(TestItemViews)
#include "tst_item_views.moc"
