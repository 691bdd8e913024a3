// The installed krova_player against the local screen service, driven through
// the display as an operator would drive it: typing the pairing code, reading
// the screen from screenshots, pressing U. It runs on an X display (xdotool,
// import) or in a headless sway (swaymsg, wtype, grim; see scripts/with-sway),
// where it also looks at what the compositor says of the window. Everything runs in real time, with
// the player's fixed 15 s program poll, so the steps share one service and one player process and
// go through the scenario in order; a step that fails skips the rest.

#include "support/dev_service.h"
#include "support/pictures.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <csignal>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sys/prctl.h>

using krova::test::DevService;
using krova::test::solidPng;
using Json = nlohmann::ordered_json;

namespace {

const QString playerPath = QStringLiteral(KROVA_E2E_PLAYER);
const QString serviceOrigin = QStringLiteral(KROVA_E2E_SERVICE_ORIGIN);
const QString extraCaFile = QStringLiteral(KROVA_E2E_EXTRA_CA_FILE);

// The player polls its program every 15 s; a condition that needs a poll gets
// that much plus room for a slow machine.
constexpr int afterPollMs = 15'000 + 12'000;
// How long to wait for another test or a demo to free the service's port.
constexpr int portWaitMs = 180'000;

// Content: two still images, a video and a web page, each a colour of its own,
// so that a screenshot tells which item is on show.
constexpr QRgb red = 0xff0000;
constexpr QRgb blue = 0x0000ff;
constexpr QRgb yellow = 0xffff00; // the video
constexpr QRgb green = 0x00ff00; // the web page
constexpr QRgb pairingBackground = 0x1b2330;
constexpr QRgb amber = 0xffab40; // the status chip's dot

struct Swatch
{
    const char *name;
    QRgb rgb;
    // Decoded video is a little off its source colour; the screens' own
    // backgrounds are exact, and close greys pass by in cross-fades.
    int tolerance;
};
constexpr Swatch swatches[] = { { "red", red, 40 }, { "blue", blue, 40 }, { "video", yellow, 40 },
    { "web", green, 40 }, { "black", 0x000000, 6 }, { "pairing", pairingBackground, 6 } };
// The order in which the program's items follow each other.
const QStringList loop = { QStringLiteral("red"), QStringLiteral("blue"), QStringLiteral("video"),
    QStringLiteral("web") };

const QString clipPath = QStringLiteral("/media/clip.mp4");
const QString pagePath = QStringLiteral("/pages/green.html");

Json item(const char *id, const char *mediaId, const char *type, const char *kind, const char *name,
    const QString &src, std::optional<int> durationMs)
{
    Json entry = { { "id", id }, { "mediaId", mediaId }, { "type", type }, { "kind", kind },
        { "name", name }, { "src", src.toStdString() } };
    if (durationMs)
        entry["durationMs"] = *durationMs;
    return entry;
}

const Json redItem = item("red", "img-red", "IMAGE", "file", "Red", "/media/red.png", 3000);
const Json blueItem = item("blue", "img-blue", "IMAGE", "file", "Blue", "/media/blue.png", 3000);
const Json clipItem = item("clip", "clip-1", "VIDEO", "file", "Clip", clipPath, std::nullopt);
const Json webItem = item("web", "page-1", "URL", "embed", "Green page", pagePath, 4000);

Json program(const Json &items, int rebootToken)
{
    return { { "playlistId", "e2e" }, { "playlistName", "End to end" },
        { "rebootToken", rebootToken }, { "items", items } };
}

bool near(QRgb a, QRgb b, int tolerance)
{
    return qAbs(qRed(a) - qRed(b)) <= tolerance && qAbs(qGreen(a) - qGreen(b)) <= tolerance
        && qAbs(qBlue(a) - qBlue(b)) <= tolerance;
}

// What a screenshot shows.
struct Frame
{
    QImage image;
    // The swatch covering at least half of the screen, else "mixed" (a cross-fade,
    // or something unexpected).
    QString dominant;
    // Pixels of the status chip's amber dot in the top-right corner.
    int chipDots = 0;

    [[nodiscard]] bool chip() const { return chipDots >= 10; }
};

Frame analyse(const QImage &image)
{
    Frame frame;
    frame.image = image.convertToFormat(QImage::Format_RGB32);
    if (frame.image.isNull()) {
        frame.dominant = QStringLiteral("none");
        return frame;
    }
    const QImage &shot = frame.image;
    int counts[std::size(swatches)] = {};
    int samples = 0;
    for (int y = 4; y < shot.height(); y += 16) {
        for (int x = 4; x < shot.width(); x += 16) {
            ++samples;
            const QRgb pixel = shot.pixel(x, y);
            for (size_t i = 0; i < std::size(swatches); ++i) {
                if (near(pixel, swatches[i].rgb, swatches[i].tolerance)) {
                    ++counts[i];
                    break;
                }
            }
        }
    }
    frame.dominant = QStringLiteral("mixed");
    for (size_t i = 0; i < std::size(swatches); ++i) {
        if (counts[i] * 2 >= samples)
            frame.dominant = QString::fromLatin1(swatches[i].name);
    }
    // The chip sits 16 px from the top and right edges; its text is short.
    const QRect corner = QRect(shot.width() - 260, 8, 252, 52).intersected(shot.rect());
    for (int y = corner.top(); y <= corner.bottom(); ++y) {
        for (int x = corner.left(); x <= corner.right(); ++x) {
            if (near(shot.pixel(x, y), amber, 30))
                ++frame.chipDots;
        }
    }
    return frame;
}

bool showsPairing(const Frame &frame)
{
    return frame.dominant == QLatin1String("pairing");
}

bool showsImage(const Frame &frame)
{
    return frame.dominant == QLatin1String("red") || frame.dominant == QLatin1String("blue");
}

bool portIsFree(quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

QString headerValue(const Json &request, const char *name, int *count = nullptr)
{
    QString value;
    int found = 0;
    for (const Json &pair : request["headers"]) {
        if (QString::fromStdString(pair[0].get<std::string>())
                .compare(QLatin1String(name), Qt::CaseInsensitive)
            == 0) {
            ++found;
            value = QString::fromStdString(pair[1].get<std::string>());
        }
    }
    if (count)
        *count = found;
    return value;
}

QList<Json> requestsTo(const Json &all, const char *method, const QString &path)
{
    QList<Json> matching;
    if (!all.is_array())
        return matching;
    for (const Json &request : all) {
        if (request["method"] == method && QString::fromStdString(request["path"]) == path)
            matching.append(request);
    }
    return matching;
}

QDateTime timeOf(const Json &request)
{
    return QDateTime::fromString(QString::fromStdString(request["time"]), Qt::ISODateWithMs);
}

// The media cache's file name for a video: the cleaned media id, the 32-bit
// FNV-1a hash of the absolute address over UTF-16 units, ".mp4".
QString cacheFileName(const QString &mediaId, const QString &absoluteSrc)
{
    quint32 hash = 2166136261u;
    for (const QChar unit : absoluteSrc) {
        hash ^= unit.unicode();
        hash *= 16777619u;
    }
    QString cleaned = mediaId;
    cleaned.remove(QRegularExpression(QStringLiteral("[^A-Za-z0-9-]")));
    return cleaned + u'-' + QString::number(hash, 16) + QStringLiteral(".mp4");
}

} // namespace

class EndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void pairsWithTypedCode();
    void playsEveryItemInALoopAndCachesTheVideo();
    void statusEndpointTellsWhatIsOnScreen();
    void reportsPlaysAndHeartbeats();
    void holdsAWaylandOutputAsAKiosk();
    void keepsPlayingWhileTheServiceIsDown();
    void revokedTokenReturnsToPairing();
    void raisedRebootTokenRestartsThePlayerScreen();
    void startWithStoredTokenFetchesTheProgramOnce();
    void noPlayIsLostToAKillOrAStop();
    void restartsWithoutTheServiceAndPlaysFromDisk();
    void operatorUnpairsWithU();
    void statusEndpointOffThisMachineOnlyWithSecretAndTls();

private:
    // Helpers return an empty text on success, else what went wrong.
    QString startService();
    QString scriptWebPage();
    QString startPlayer();
    void stopPlayer();
    QString run(const QString &program, const QStringList &arguments, int timeoutMs = 15'000,
        QByteArray *output = nullptr);
    QString pair(const QString &typed, const QString &expectedCode);
    // The status endpoint's address as the player printed it after `from` in
    // its output; empty when it printed none.
    QString statusAddress(qsizetype from = 0);
    // GETs `path` of the status endpoint with curl; the HTTP status, -1 when
    // curl failed to get one.
    int statusGet(const QString &base, const QString &path, QByteArray *body,
        const QStringList &options = {});

    // The session's tools: X11 or sway.
    QString findWindow(int timeoutMs);
    QString focusWindow();
    // Types `text`, then presses `keys` one after the other.
    QString type(const QString &text, const QStringList &keys = {});
    QString pressKeys(const QStringList &keys);
    QString click(QPoint at);
    // The compositor's view of the player's window; null when it has none.
    Json swayWindow();

    Frame grab();
    void keepShot(const QString &name, const Frame &frame);
    // Takes screenshots until `done` holds for one, or the time is up; every frame
    // goes through `seen` first; the one that satisfies `done` is kept as `shot`.
    bool watch(int timeoutMs, const QString &shot, const std::function<bool(const Frame &)> &done,
        const std::function<void(const Frame &)> &seen = {});
    bool waitFor(int timeoutMs, const std::function<bool()> &condition);

    [[nodiscard]] QString settingsText() const;
    [[nodiscard]] QString setting(const QString &key) const;
    [[nodiscard]] QString cacheDir() const
    {
        return work.filePath(QStringLiteral("tmp/krova_media"));
    }
    [[nodiscard]] QString clipCachePath() const;
    // The play events the player's journal still holds, by their playedAt as
    // the service shows it.
    [[nodiscard]] QStringList journaledPlays() const;
    // The playedAt of every play event the service received.
    [[nodiscard]] QStringList receivedPlays();
    [[nodiscard]] QString playerOutput();

    QTemporaryDir work;
    std::unique_ptr<DevService> service;
    quint16 port = 0;
    QByteArray clipBytes;
    QProcess player;
    QByteArray playerLog;
    QString windowId;
    bool wayland = false;
    QElapsedTimer clock;
    QString shotsDir;
    QSet<QString> shotsKept;
    QDateTime pairedAt;
    QString portNote;
    // Set for the player's next start, besides its folders.
    QMap<QString, QString> extraEnvironment;
    quint16 statusPort = 0;
    qint64 stepStartedMs = 0;
    bool broken = false;
};

// --- set-up -----------------------------------------------------------------

void EndToEnd::initTestCase()
{
    if (extraCaFile.isEmpty())
        QSKIP("the player was configured without KROVA_EXTRA_CA_FILE, so it cannot trust the "
              "local service's certificate; build with scripts/build");
    const QUrl origin(serviceOrigin);
    if (origin.host() != QLatin1String("localhost") || origin.port() <= 0)
        QSKIP(qPrintable(QStringLiteral("the player is built for %1, not for a local service on "
                                        "https://localhost:PORT")
                             .arg(serviceOrigin)));
    port = quint16(origin.port());
    QVERIFY2(QFileInfo(playerPath).isExecutable(),
        qPrintable(QStringLiteral("no installed player at %1").arg(playerPath)));
    wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && !qEnvironmentVariableIsEmpty("SWAYSOCK");
    QVERIFY2(wayland || !qEnvironmentVariableIsEmpty("DISPLAY"),
        "needs an X display (run under xvfb-run) or a sway (run under scripts/with-sway)");
    const QStringList tools = wayland ? QStringList { "swaymsg", "wtype", "grim", "ffmpeg" }
                                      : QStringList { "xdotool", "import", "ffmpeg" };
    qInfo("session: %s", wayland ? "Wayland (sway)" : "X11");
    for (const QString &tool : tools) {
        QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(),
            qPrintable(QStringLiteral("%1 is not installed").arg(tool)));
    }
    QVERIFY(work.isValid());
    clock.start();

    const QByteArray shots = qgetenv("KROVA_E2E_SHOTS");
    if (!shots.isEmpty()) {
        shotsDir = shots == "1" ? QStringLiteral(KROVA_E2E_SHOTS_DIR) : QFile::decodeName(shots);
        QVERIFY(QDir().mkpath(shotsDir));
        qInfo("screenshots go to %s", qPrintable(shotsDir));
    }

    // A one-colour video: a screenshot then tells it apart from the other items.
    const QString clipFile = work.filePath(QStringLiteral("clip.mp4"));
    QString failure = run(QStringLiteral("ffmpeg"),
        { QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
            QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("color=c=yellow:size=320x240:rate=25"), QStringLiteral("-t"),
            QStringLiteral("2"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"),
            QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-movflags"),
            QStringLiteral("+faststart"), clipFile },
        60'000);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QFile clip(clipFile);
    QVERIFY(clip.open(QIODevice::ReadOnly));
    clipBytes = clip.readAll();
    QVERIFY(!clipBytes.isEmpty());

    service = std::make_unique<DevService>(QString(), port);
    failure = startService();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QFile served(service->caFile());
    QFile trusted(extraCaFile);
    QVERIFY2(served.open(QIODevice::ReadOnly) && trusted.open(QIODevice::ReadOnly)
            && served.readAll() == trusted.readAll(),
        qPrintable(QStringLiteral("the player trusts %1 but the service's CA is %2; build with "
                                  "scripts/build")
                       .arg(extraCaFile, service->caFile())));
    QVERIFY(service->addMedia(QStringLiteral("red.png"), solidPng({ 640, 360 }, red)));
    QVERIFY(service->addMedia(QStringLiteral("blue.png"), solidPng({ 640, 360 }, blue)));
    QVERIFY(service->addMedia(QStringLiteral("clip.mp4"), clipBytes));
    QVERIFY(service->writeProgram(program({ redItem, blueItem, clipItem, webItem }, 1)));

    failure = startPlayer();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

void EndToEnd::init()
{
    if (broken)
        QSKIP("an earlier step failed, and this one builds on it");
    stepStartedMs = clock.elapsed();
    portNote.clear();
}

void EndToEnd::cleanup()
{
    qInfo("step took %lld s", (clock.elapsed() - stepStartedMs) / 1000);
    if (!QTest::currentTestFailed())
        return;
    broken = true;
    const Frame last = grab();
    keepShot(
        QStringLiteral("failed-%1").arg(QString::fromLatin1(QTest::currentTestFunction())), last);
    qWarning("screen at the failure: %s, chip dots %d", qPrintable(last.dominant), last.chipDots);
    qWarning("player output so far:\n%s", qPrintable(playerOutput()));
}

void EndToEnd::cleanupTestCase()
{
    stopPlayer();
    if (service)
        service->stop();
    qInfo("end-to-end scenario took %lld s", clock.isValid() ? clock.elapsed() / 1000 : 0);
}

QString EndToEnd::startService()
{
    const QDeadlineTimer deadline(portWaitMs);
    bool told = false;
    while (true) {
        if (portIsFree(port)) {
            if (service->start())
                return scriptWebPage();
            // Somebody may have taken the port between the probe and the start.
            if (portIsFree(port))
                return QStringLiteral("the service did not start: %1").arg(service->errorString());
        }
        if (deadline.hasExpired())
            return QStringLiteral("port %1 stayed busy for %2 s: another service is listening "
                                  "there (a demo or another end-to-end run)")
                .arg(port)
                .arg(portWaitMs / 1000);
        if (!told) {
            qInfo("port %d is busy; waiting for it", port);
            portNote = QStringLiteral(" (port %1 was held by another process for a while: the "
                                      "player may have talked to it)")
                           .arg(port);
        }
        told = true;
        QTest::qWait(2000);
    }
}

// The web view fetches its page itself, without the device token, so the page
// is a scripted answer rather than token-guarded media. Scripts live in the
// service's memory and go with every restart.
QString EndToEnd::scriptWebPage()
{
    const Json rule = { { "path", pagePath.toStdString() }, { "method", "GET" }, { "status", 200 },
        { "headers", { { "Content-Type", "text/html; charset=utf-8" } } },
        { "body",
            "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
            "<body style=\"margin:0;background:#00ff00\"></body></html>" } };
    return service->script(rule) ? QString() : QStringLiteral("could not script the web page");
}

QString EndToEnd::startPlayer()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *folder : { "config", "data", "cache", "tmp" }) {
        if (!QDir().mkpath(work.filePath(QString::fromLatin1(folder))))
            return QStringLiteral("cannot create the player's folders");
    }
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), work.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), work.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), work.filePath(QStringLiteral("cache")));
    environment.insert(QStringLiteral("TMPDIR"), work.filePath(QStringLiteral("tmp")));
    // A port of this test's own: a player of another test may hold the default.
    if (statusPort == 0) {
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, 0))
            statusPort = probe.serverPort();
    }
    environment.insert(QStringLiteral("KROVA_STATUS_PORT"), QString::number(statusPort));
    for (auto it = extraEnvironment.cbegin(); it != extraEnvironment.cend(); ++it)
        environment.insert(it.key(), it.value());
    player.setProcessEnvironment(environment);
    player.setProcessChannelMode(QProcess::MergedChannels);
    // The player goes with this process even when it dies without cleaning up.
    player.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    QObject::disconnect(&player, &QProcess::readyRead, this, nullptr);
    QObject::connect(
        &player, &QProcess::readyRead, this, [this] { playerLog += player.readAll(); });
    player.start(playerPath, {});
    if (!player.waitForStarted(10'000))
        return QStringLiteral("cannot start %1: %2").arg(playerPath, player.errorString());

    const QString failure = findWindow(90'000);
    if (!failure.isEmpty())
        return QStringLiteral("the player's window did not appear (%1); output:\n%2")
            .arg(failure, playerOutput());
    return {};
}

QString EndToEnd::findWindow(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    if (wayland) {
        Json window;
        const bool shown = waitFor(timeoutMs, [this, &window] {
            window = swayWindow();
            return player.state() == QProcess::NotRunning
                || (!window.is_null() && window["visible"] == true);
        });
        if (player.state() == QProcess::NotRunning)
            return QStringLiteral("the player ended");
        if (!shown)
            return QStringLiteral("sway shows no window called krova player");
        windowId = QString::number(window["id"].get<qint64>());
        return {};
    }
    // A window that goes while xdotool walks the tree (the one of a player
    // that just ended, or one being remapped) fails its search: search again.
    QByteArray found;
    QString failure;
    do {
        failure = run(QStringLiteral("xdotool"),
            { QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                QStringLiteral("--name"), QStringLiteral("^krova player$") },
            int(qMax<qint64>(1, deadline.remainingTime())), &found);
    } while (!failure.isEmpty() && failure.contains(QLatin1String("BadWindow"))
        && !deadline.hasExpired() && player.state() != QProcess::NotRunning);
    if (failure.isEmpty())
        windowId = QString::fromLatin1(found.split('\n').value(0).trimmed());
    return failure;
}

Json EndToEnd::swayWindow()
{
    QByteArray tree;
    if (!run(QStringLiteral("swaymsg"),
            { QStringLiteral("-r"), QStringLiteral("-t"), QStringLiteral("get_tree") }, 15'000,
            &tree)
             .isEmpty())
        return nullptr;
    const Json root = Json::parse(tree.constData(), nullptr, false);
    std::function<Json(const Json &)> find = [&find](const Json &node) -> Json {
        const std::string type = node.value("type", "");
        if ((type == "con" || type == "floating_con")
            && node.value("name", Json()) == "krova player")
            return node;
        for (const char *children : { "nodes", "floating_nodes" }) {
            for (const Json &child : node.value(children, Json::array())) {
                if (Json found = find(child); !found.is_null())
                    return found;
            }
        }
        return nullptr;
    };
    return root.is_discarded() ? Json() : find(root);
}

QString EndToEnd::focusWindow()
{
    if (wayland)
        return run(
            QStringLiteral("swaymsg"), { QStringLiteral("[con_id=%1] focus").arg(windowId) });
    return run(QStringLiteral("xdotool"),
        { QStringLiteral("windowfocus"), QStringLiteral("--sync"), windowId });
}

QString EndToEnd::type(const QString &text, const QStringList &keys)
{
    // Each wtype is a keyboard of its own, whose keymap the player must have
    // taken before the first key counts: one wtype for the whole sequence.
    if (wayland) {
        QStringList arguments { QStringLiteral("-s"), QStringLiteral("400") };
        if (!text.isEmpty())
            arguments << QStringLiteral("-d") << QStringLiteral("60") << text;
        for (const QString &key : keys)
            arguments << QStringLiteral("-k") << key;
        return run(QStringLiteral("wtype"), arguments);
    }
    if (!text.isEmpty()) {
        if (QString failure = run(QStringLiteral("xdotool"),
                { QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("60"), text });
            !failure.isEmpty())
            return failure;
    }
    return keys.isEmpty() ? QString()
                          : run(QStringLiteral("xdotool"), QStringList { "key" } + keys);
}

QString EndToEnd::pressKeys(const QStringList &keys)
{
    return type(QString(), keys);
}

// A mouse click, on X; a headless sway has no pointer to click with.
QString EndToEnd::click(QPoint at)
{
    return run(QStringLiteral("xdotool"),
        { QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
            QStringLiteral("click"), QStringLiteral("1") });
}

void EndToEnd::stopPlayer()
{
    if (player.state() == QProcess::NotRunning)
        return;
    player.terminate();
    if (!player.waitForFinished(10'000)) {
        player.kill();
        player.waitForFinished(5'000);
    }
}

QString EndToEnd::run(
    const QString &program, const QStringList &arguments, int timeoutMs, QByteArray *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(10'000))
        return QStringLiteral("cannot start %1: %2").arg(program, process.errorString());
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5'000);
        return QStringLiteral("%1 %2 did not finish within %3 ms")
            .arg(program, arguments.join(u' '))
            .arg(timeoutMs);
    }
    if (output)
        *output = process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("%1 %2 failed (%3): %4")
            .arg(program, arguments.join(u' '))
            .arg(process.exitCode())
            .arg(QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
    return {};
}

// --- observing ------------------------------------------------------------------

Frame EndToEnd::grab()
{
    QByteArray png;
    const QString failure = wayland
        ? run(QStringLiteral("grim"),
            { QStringLiteral("-t"), QStringLiteral("png"), QStringLiteral("-") }, 15'000, &png)
        : run(QStringLiteral("import"),
            { QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-depth"),
                QStringLiteral("8"), QStringLiteral("png:-") },
            15'000, &png);
    if (!failure.isEmpty())
        qWarning("screenshot failed: %s", qPrintable(failure));
    return analyse(QImage::fromData(png, "PNG"));
}

void EndToEnd::keepShot(const QString &name, const Frame &frame)
{
    if (shotsDir.isEmpty() || shotsKept.contains(name) || frame.image.isNull())
        return;
    shotsKept.insert(name);
    frame.image.save(QDir(shotsDir).filePath(
        QStringLiteral("%1-%2.png").arg(shotsKept.size(), 2, 10, QLatin1Char('0')).arg(name)));
}

bool EndToEnd::watch(int timeoutMs, const QString &shot,
    const std::function<bool(const Frame &)> &done, const std::function<void(const Frame &)> &seen)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (true) {
        // A failed screenshot proves nothing either way.
        if (const Frame frame = grab(); !frame.image.isNull()) {
            if (seen)
                seen(frame);
            if (done(frame)) {
                keepShot(shot, frame);
                return true;
            }
        }
        if (deadline.hasExpired() || player.state() == QProcess::NotRunning)
            return false;
        QTest::qWait(100);
    }
}

bool EndToEnd::waitFor(int timeoutMs, const std::function<bool()> &condition)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(250);
    }
    return true;
}

QString EndToEnd::settingsText() const
{
    QFile file(work.filePath(QStringLiteral("config/krova/krova_player.conf")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString EndToEnd::setting(const QString &key) const
{
    const QRegularExpression line(QStringLiteral("^%1=(.*)$").arg(QRegularExpression::escape(key)),
        QRegularExpression::MultilineOption);
    return line.match(settingsText()).captured(1).trimmed();
}

QString EndToEnd::clipCachePath() const
{
    return QDir(cacheDir())
        .filePath(cacheFileName(QStringLiteral("clip-1"), serviceOrigin + clipPath));
}

QString EndToEnd::playerOutput()
{
    playerLog += player.readAll();
    return QString::fromLocal8Bit(playerLog.right(8000));
}

// Types the code into the pairing screen's field, submits it with Enter and waits
// until a new device token is stored; then checks the pairing request as sent.
QString EndToEnd::pair(const QString &typed, const QString &expectedCode)
{
    if (!service->clearRequests())
        return QStringLiteral("could not clear the request log");
    // A revoked token may still be in the file: settings reach the disk a
    // little after the screen changes.
    const QString before = setting(QStringLiteral("krova.deviceToken"));
    // Without a window manager the keyboard goes where X's input focus is.
    if (QString failure = focusWindow(); !failure.isEmpty())
        return failure;
    if (QString failure = type(typed, { QStringLiteral("Return") }); !failure.isEmpty())
        return failure;
    if (!waitFor(20'000, [this, &before] {
            const QString token = setting(QStringLiteral("krova.deviceToken"));
            return !token.isEmpty() && token != before;
        }))
        return QStringLiteral("no device token was stored after typing %1 and Enter").arg(typed);

    const QList<Json> pairs
        = requestsTo(service->requests(), "POST", QStringLiteral("/api/screens/pair"));
    if (pairs.size() != 1)
        return QStringLiteral("expected one pairing request, got %1").arg(pairs.size());
    const Json &request = pairs.first();
    const QString body = QString::fromStdString(request["body"]);
    const QString expectedBody = QStringLiteral("{\"pairingCode\":\"%1\"}").arg(expectedCode);
    if (body != expectedBody)
        return QStringLiteral("pairing body %1, expected %2").arg(body, expectedBody);
    int contentTypes = 0;
    const QString contentType = headerValue(request, "Content-Type", &contentTypes);
    if (contentTypes != 1 || contentType != QLatin1String("application/json"))
        return QStringLiteral("pairing Content-Type %1 (%2 of them), expected one "
                              "application/json")
            .arg(contentType)
            .arg(contentTypes);
    int authorizations = 0;
    headerValue(request, "Authorization", &authorizations);
    if (authorizations != 0)
        return QStringLiteral("the pairing request carries an Authorization header");
    return {};
}

// --- the scenario ------------------------------------------------------------

void EndToEnd::pairsWithTypedCode()
{
    const bool pairingShown = watch(90'000, QStringLiteral("pairing"), showsPairing);
    QVERIFY2(pairingShown, "the pairing screen's background never filled the screen");

    const QString code = service->code();
    QVERIFY(!code.isEmpty());
    const QString failure = pair(code, code);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    pairedAt = QDateTime::currentDateTimeUtc();
    QVERIFY2(
        waitFor(5'000, [this] { return !setting(QStringLiteral("krova.screenName")).isEmpty(); }),
        "the screen name from the pairing answer was not stored");
}

void EndToEnd::playsEveryItemInALoopAndCachesTheVideo()
{
    // Two rounds of the loop: the video's first showing streams it and fills the
    // cache, the second plays the cached file.
    QStringList shown; // distinct items, in the order they came on screen
    QStringList outOfOrder;
    int chipWhileOnline = 0;
    int clipRequestsAfterFirst = -1;
    int clipRequestsAfterSecond = -1;
    const auto clipRequests
        = [this] { return int(requestsTo(service->requests(), "GET", clipPath).size()); };
    const bool twoRounds = watch(
        80'000, QStringLiteral("second-round"),
        [&](const Frame &) { return shown.size() >= 2 * loop.size(); },
        [&](const Frame &frame) {
            if (!loop.contains(frame.dominant))
                return;
            keepShot(frame.dominant, frame);
            // The first fetch is done before any item shows, so the link is online.
            if (frame.chip())
                ++chipWhileOnline;
            if (!shown.isEmpty() && shown.last() == frame.dominant)
                return;
            const QString expected = shown.isEmpty()
                ? loop.first()
                : loop.at((loop.indexOf(shown.last()) + 1) % loop.size());
            if (frame.dominant != expected)
                outOfOrder << QStringLiteral("%1 after %2")
                                  .arg(frame.dominant,
                                      shown.isEmpty() ? QStringLiteral("start") : shown.last());
            // The video's showing has ended once the web page is up.
            if (frame.dominant == QLatin1String("web")) {
                if (clipRequestsAfterFirst < 0)
                    clipRequestsAfterFirst = clipRequests();
                else if (clipRequestsAfterSecond < 0)
                    clipRequestsAfterSecond = clipRequests();
            }
            shown << frame.dominant;
        });
    QVERIFY2(outOfOrder.isEmpty(),
        qPrintable(QStringLiteral("items out of order: %1 (seen: %2)")
                       .arg(outOfOrder.join(QStringLiteral(", ")), shown.join(u' '))));
    QVERIFY2(twoRounds,
        qPrintable(QStringLiteral("two rounds of red, blue, video, web did not show; seen: %1")
                       .arg(shown.join(u' '))));
    QVERIFY2(chipWhileOnline == 0,
        qPrintable(QStringLiteral("the status chip showed in %1 screenshots while online")
                       .arg(chipWhileOnline)));

    // First showing: the look-up of where the address leads, the stream and
    // the cache download; second: from disk.
    QVERIFY2(clipRequestsAfterFirst >= 2 && clipRequestsAfterFirst <= 3,
        qPrintable(QStringLiteral("%1 requests for the video during its first showing, expected "
                                  "2 or 3")
                       .arg(clipRequestsAfterFirst)));
    QVERIFY2(clipRequestsAfterSecond == clipRequestsAfterFirst,
        qPrintable(QStringLiteral("the second showing requested the video again (%1 requests "
                                  "after the first showing, %2 after the second)")
                       .arg(clipRequestsAfterFirst)
                       .arg(clipRequestsAfterSecond)));
    QFile cached(clipCachePath());
    QVERIFY2(cached.open(QIODevice::ReadOnly),
        qPrintable(QStringLiteral("no cache file %1; the cache holds: %2")
                       .arg(clipCachePath(), QDir(cacheDir()).entryList(QDir::Files).join(u' '))));
    QVERIFY2(cached.readAll() == clipBytes, "the cached video differs from the served one");
    qInfo("requests for the video: %d after its first showing, %d after its second",
        clipRequestsAfterFirst, clipRequestsAfterSecond);

    // The page goes to the web view without the device token.
    const QList<Json> pageRequests = requestsTo(service->requests(), "GET", pagePath);
    QVERIFY2(!pageRequests.isEmpty(), "the web page was never requested");
    for (const Json &request : pageRequests) {
        int authorizations = 0;
        headerValue(request, "Authorization", &authorizations);
        QVERIFY2(authorizations == 0, "the web view sent the device token with the page request");
    }
}

QString EndToEnd::statusAddress(qsizetype from)
{
    playerLog += player.readAll();
    static const QRegularExpression line(
        QStringLiteral("krova_player: status at (https?://[^/\\s]+)/status"));
    const auto found = line.match(QString::fromLocal8Bit(playerLog.mid(from)));
    return found.hasMatch() ? found.captured(1) : QString();
}

int EndToEnd::statusGet(
    const QString &base, const QString &path, QByteArray *body, const QStringList &options)
{
    const QString bodyFile = work.filePath(QStringLiteral("status-body"));
    QFile::remove(bodyFile);
    QByteArray code;
    const QString failure = run(QStringLiteral("curl"),
        QStringList { QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("10"),
            QStringLiteral("-o"), bodyFile, QStringLiteral("-w"), QStringLiteral("%{http_code}") }
            + options + QStringList { base + path },
        15'000, &code);
    if (!failure.isEmpty()) {
        qInfo("curl: %s", qPrintable(failure));
        return -1;
    }
    if (body) {
        QFile file(bodyFile);
        *body = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    return code.toInt();
}

namespace {

// The item id of the program that shows each colour.
QString itemShowing(const QString &dominant)
{
    if (dominant == QLatin1String("video"))
        return QStringLiteral("clip");
    return loop.contains(dominant) ? dominant : QString();
}

// The mean difference of two pictures per channel, both made 64 px wide.
double pictureDifference(const QImage &a, const QImage &b)
{
    const QSize size(64, 36);
    const QImage left = a.convertToFormat(QImage::Format_RGB32).scaled(size);
    const QImage right = b.convertToFormat(QImage::Format_RGB32).scaled(size);
    double total = 0;
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            const QRgb p = left.pixel(x, y);
            const QRgb q = right.pixel(x, y);
            total += qAbs(qRed(p) - qRed(q)) + qAbs(qGreen(p) - qGreen(q))
                + qAbs(qBlue(p) - qBlue(q));
        }
    }
    return total / (3.0 * size.width() * size.height());
}

// Debian's Python, which has the parser (python3-prometheus-client).
const char *metricsParser = R"(import sys
from prometheus_client.parser import text_string_to_metric_families
names = {f.name: f.type for f in text_string_to_metric_families(sys.stdin.read())}
for name, kind in (("krova_plays", "counter"), ("krova_poll_failures", "counter"),
                   ("krova_item_errors", "counter"), ("krova_pending_plays", "gauge"),
                   ("krova_memory_bytes", "gauge"), ("krova_link_state", "gauge")):
    assert names.get(name) == kind, (name, names.get(name))
)";

// A client that sends its request a byte at a time, and one whose header
// never ends: neither may hold the player.
const char *badClients = R"(import select, socket, sys, time
port = int(sys.argv[1])
slow = socket.create_connection(("127.0.0.1", port))
big = socket.create_connection(("127.0.0.1", port))
big.sendall(b"GET /status HTTP/1.1\r\nX: " + b"a" * 20000)
request = b"GET /status HTTP/1.1\r\n" * 20
start = time.monotonic()
for byte in request:
    if select.select([slow], [], [], 0.05)[0] or time.monotonic() - start > 8:
        break
    slow.send(bytes([byte]))
slow.settimeout(10)
big.settimeout(10)
print(slow.recv(100).split(b"\r\n")[0].decode(), "|", big.recv(100).split(b"\r\n")[0].decode())
)";

} // namespace

void EndToEnd::statusEndpointTellsWhatIsOnScreen()
{
    const QString base = statusAddress();
    QCOMPARE(base, QStringLiteral("http://127.0.0.1:%1").arg(statusPort));

    // The item on show in /status is the one on screen: asked between two
    // screenshots that agree.
    int agreed = 0;
    QStringList disagreed;
    for (int attempt = 0; attempt < 12 && agreed < 3; ++attempt) {
        const Frame before = grab();
        QByteArray body;
        const int code = statusGet(base, QStringLiteral("/status"), &body);
        const Frame after = grab();
        QCOMPARE(code, 200);
        if (before.dominant != after.dominant || itemShowing(before.dominant).isEmpty())
            continue;
        const Json status = Json::parse(body.toStdString(), nullptr, false);
        QVERIFY2(status.is_object(), body.constData());
        for (const char *field : { "version", "uptimeSeconds", "paired", "link", "program",
                 "onShow", "display", "pendingPlays", "cache", "memoryBytes", "errors" })
            QVERIFY2(status.contains(field), field);
        QVERIFY(status.value("paired", false));
        QCOMPARE(QString::fromStdString(status["link"].value("state", "")), QString("online"));
        QCOMPARE(status["program"].value("itemCount", 0), 4);
        const QString id = status["onShow"].is_object()
            ? QString::fromStdString(status["onShow"].value("id", ""))
            : QString();
        if (id == itemShowing(before.dominant))
            ++agreed;
        else
            disagreed << QStringLiteral("%1 on screen, %2 in /status").arg(before.dominant, id);
        QVERIFY(!body.contains(setting(QStringLiteral("krova.deviceToken")).toUtf8()));
    }
    QVERIFY2(disagreed.isEmpty(), qPrintable(disagreed.join(QStringLiteral("; "))));
    QVERIFY2(agreed >= 2, "the screen never held still around a request");

    // The metrics as Prometheus's own parser reads them.
    QByteArray metrics;
    QCOMPARE(statusGet(base, QStringLiteral("/metrics"), &metrics), 200);
    QFile metricsFile(work.filePath(QStringLiteral("metrics.txt")));
    QVERIFY(metricsFile.open(QIODevice::WriteOnly) && metricsFile.write(metrics) > 0);
    metricsFile.close();
    QString failure = run(QStringLiteral("sh"),
        { QStringLiteral("-c"), QStringLiteral("/usr/bin/python3 -c \"$0\" < \"$1\""),
            QString::fromLatin1(metricsParser), metricsFile.fileName() });
    QVERIFY2(failure.isEmpty(), qPrintable(failure + "\n" + QString::fromUtf8(metrics)));

    // The screenshot is what a capture of the screen shows at the same moment.
    bool matched = false;
    for (int attempt = 0; attempt < 8 && !matched; ++attempt) {
        const Frame before = grab();
        QByteArray png;
        QCOMPARE(statusGet(base, QStringLiteral("/screenshot.png"), &png), 200);
        const Frame after = grab();
        const QImage shot = QImage::fromData(png, "PNG");
        QVERIFY(!shot.isNull());
        QVERIFY(shot.width() <= 1280);
        if (before.dominant != after.dominant || !loop.contains(before.dominant))
            continue;
        const double difference = pictureDifference(shot, before.image);
        QVERIFY2(difference < 24,
            qPrintable(QStringLiteral("the screenshot differs from the screen by %1 on %2")
                           .arg(difference)
                           .arg(before.dominant)));
        matched = true;
    }
    QVERIFY2(matched, "the screen never held still around a screenshot");

    // A slow client and an endless header, while the loop goes on as before.
    QProcess clients;
    clients.start(QStringLiteral("/usr/bin/python3"),
        { QStringLiteral("-c"), QString::fromLatin1(badClients), QString::number(statusPort) });
    QVERIFY(clients.waitForStarted(10'000));
    QStringList changes;
    watch(
        12'000, QStringLiteral("status-bad-clients"),
        [&](const Frame &) { return changes.size() >= 3; },
        [&](const Frame &frame) {
            if (loop.contains(frame.dominant)
                && (changes.isEmpty() || changes.last() != frame.dominant))
                changes << frame.dominant;
        });
    QVERIFY2(changes.size() >= 3,
        qPrintable(QStringLiteral("items seen while clients stalled: %1").arg(changes.join(u' '))));
    QVERIFY(clients.state() == QProcess::NotRunning || clients.waitForFinished(30'000));
    QVERIFY2(clients.exitCode() == 0, clients.readAllStandardError().constData());
    QCOMPARE(clients.readAllStandardOutput().trimmed(),
        QByteArray("HTTP/1.1 408 Request Timeout | HTTP/1.1 431 Request Header Fields Too Large"));
    QByteArray body;
    QCOMPARE(statusGet(base, QStringLiteral("/status"), &body), 200);
}

void EndToEnd::reportsPlaysAndHeartbeats()
{
    // Plays are posted every 30 s from the player screen's start.
    Json plays;
    const bool arrived = waitFor(40'000, [&] {
        plays = service->plays();
        return plays.is_array() && plays.size() >= 5;
    });
    QVERIFY2(arrived,
        qPrintable(QStringLiteral("fewer than 5 play events arrived: %1")
                       .arg(QString::fromStdString(plays.dump()))));

    const QList<Json> items = { redItem, blueItem, clipItem, webItem };
    const QStringList members = { QStringLiteral("mediaId"), QStringLiteral("name"),
        QStringLiteral("kind"), QStringLiteral("playedAt"), QStringLiteral("durationMs") };
    const QRegularExpression stamp(
        QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?Z$)"));
    QDateTime previous;
    for (size_t i = 0; i < plays.size(); ++i) {
        const Json &event = plays[i];
        const QString where
            = QStringLiteral("play event %1 %2").arg(i).arg(QString::fromStdString(event.dump()));
        // The service appends what it adds itself after the event's own members.
        QStringList keys;
        for (const auto &[key, value] : event.items())
            keys << QString::fromStdString(key);
        QVERIFY2(keys.mid(0, members.size()) == members
                && QSet<QString>(keys.begin() + members.size(), keys.end())
                       .subtract({ QStringLiteral("receivedAt"), QStringLiteral("screenId") })
                       .isEmpty(),
            qPrintable(where + QStringLiteral(": members %1").arg(keys.join(u','))));

        const Json &expected = items.at(qsizetype(i) % items.size());
        QVERIFY2(event["mediaId"] == expected["mediaId"] && event["name"] == expected["name"]
                && event["kind"] == expected["kind"],
            qPrintable(where
                + QStringLiteral(": expected item %1")
                      .arg(QString::fromStdString(expected.dump()))));
        QVERIFY2(expected.contains("durationMs") ? event["durationMs"] == expected["durationMs"]
                                                 : event["durationMs"].is_null(),
            qPrintable(where + QStringLiteral(": wrong durationMs")));

        const QString playedAtText = QString::fromStdString(event["playedAt"]);
        QVERIFY2(stamp.match(playedAtText).hasMatch(),
            qPrintable(where + QStringLiteral(": playedAt is not UTC ISO 8601 with milliseconds")));
        const QDateTime playedAt = QDateTime::fromString(playedAtText, Qt::ISODateWithMs);
        QVERIFY2(playedAt >= pairedAt.addSecs(-2) && playedAt <= QDateTime::currentDateTimeUtc(),
            qPrintable(where + QStringLiteral(": playedAt outside the run")));
        if (previous.isValid()) {
            // An item with a duration ends by its timer; the video when it has
            // played its 2 s, which takes longer while it is still loading.
            const qint64 gap = previous.msecsTo(playedAt);
            const Json &before = items.at(qsizetype(i - 1) % items.size());
            const bool timed = before.contains("durationMs");
            const qint64 least = timed ? before["durationMs"].get<qint64>() - 100 : 1500;
            const qint64 most = timed ? least + 3000 : 15'000;
            QVERIFY2(gap >= least && gap <= most,
                qPrintable(where
                    + QStringLiteral(": %1 ms after the one before, expected %2 to "
                                     "%3 ms")
                          .arg(gap)
                          .arg(least)
                          .arg(most)));
        }
        previous = playedAt;
    }

    const Json heartbeats = service->heartbeats();
    QVERIFY2(heartbeats.is_array() && !heartbeats.empty(), "no heartbeat arrived");
    QCOMPARE(QString::fromStdString(heartbeats[0]["body"].dump()), QStringLiteral("{}"));
}

// What a kiosk compositor sees of the player: a full-screen window that
// holds off idleness while it plays and follows the output when it turns.
void EndToEnd::holdsAWaylandOutputAsAKiosk()
{
    if (!wayland)
        QSKIP("an X11 session: nothing for a Wayland compositor to show");
    QVERIFY2(playerOutput().contains(QLatin1String("krova_player: windowing wayland, OpenGL")),
        qPrintable(QStringLiteral("no line naming the windowing and GL: %1").arg(playerOutput())));
    Json window = swayWindow();
    QVERIFY2(!window.is_null(), "sway shows no player window");
    QCOMPARE(window.value("fullscreen_mode", 0), 1);
    QCOMPARE(window["rect"]["width"].get<int>(), 1280);
    QCOMPARE(window["rect"]["height"].get<int>(), 720);
    QVERIFY2(waitFor(10'000, [this] { return swayWindow().value("inhibit_idle", false); }),
        "the player holds no idle inhibitor while it plays");

    // The compositor turns the output; the window becomes portrait and the
    // program fills it.
    const auto turn = [this](const char *transform) {
        return run(QStringLiteral("swaymsg"),
            { QStringLiteral("output HEADLESS-1 transform %1").arg(QLatin1String(transform)) });
    };
    QString failure = turn("90");
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // Laid out again, not cut: what shows is centred on the tall screen, an
    // image as a band with black above and below, the page filling it.
    const bool portrait = watch(15'000, QStringLiteral("wayland-portrait"), [](const Frame &frame) {
        const QImage &shot = frame.image;
        if (shot.width() != 720 || shot.height() != 1280)
            return false;
        const QRgb centre = shot.pixel(360, 640);
        return centre != qRgb(0, 0, 0) && shot.pixel(360, 8) == shot.pixel(360, 1271)
            && shot.pixel(8, 640) == centre && shot.pixel(711, 640) == centre;
    });
    failure = turn("normal");
    QVERIFY2(portrait, "the turned output did not show a program filling it");
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY2(watch(15'000, QStringLiteral("wayland-landscape"),
                 [](const Frame &frame) {
                     return frame.image.width() == 1280 && frame.dominant != QLatin1String("mixed");
                 }),
        "the output did not turn back");
}

void EndToEnd::keepsPlayingWhileTheServiceIsDown()
{
    QVERIFY2(service->stop(), "the service did not shut down cleanly");
    // The operator changes the program meanwhile: the video goes.
    QVERIFY(service->writeProgram(program({ redItem, blueItem, webItem }, 1)));

    const bool chipShown = watch(afterPollMs, QStringLiteral("reconnecting"),
        [](const Frame &frame) { return frame.chip(); });
    QVERIFY2(chipShown, "no status chip in the top-right corner after a failed poll");

    // Images and the page need the service; the cached video does not. It has
    // to come on screen after something else did, while the chip shows.
    int chipMissing = 0;
    bool sawOther = false;
    const bool videoPlayed = watch(
        40'000, QStringLiteral("offline-video"),
        [&](const Frame &frame) { return sawOther && frame.dominant == QLatin1String("video"); },
        [&](const Frame &frame) {
            if (!frame.chip())
                ++chipMissing;
            sawOther = sawOther || frame.dominant != QLatin1String("video");
            keepShot(QStringLiteral("offline-%1").arg(frame.dominant), frame);
        });
    QVERIFY2(videoPlayed, "the cached video did not come on screen while the service was down");
    QVERIFY2(chipMissing == 0,
        qPrintable(QStringLiteral("the chip vanished in %1 screenshots while the service was "
                                  "down")
                       .arg(chipMissing)));

    QString failure = startService();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    const bool chipGone = watch(afterPollMs, QStringLiteral("online-again"),
        [](const Frame &frame) { return !frame.chip(); });
    QVERIFY2(chipGone,
        qPrintable(
            QStringLiteral("the status chip stayed after the service came back") + portNote));
    const bool imagesBack = watch(30'000, QStringLiteral("online-image"), showsImage);
    QVERIFY2(imagesBack,
        qPrintable(QStringLiteral("no image showed after the service came back") + portNote));

    // The new program no longer needs the video: its file goes.
    QVERIFY2(waitFor(10'000, [this] { return !QFile::exists(clipCachePath()); }),
        qPrintable(QStringLiteral("the cache still holds %1 after the program dropped the video")
                       .arg(clipCachePath())));
}

void EndToEnd::revokedTokenReturnsToPairing()
{
    QVERIFY(service->revokeAll());
    const bool pairingShown = watch(afterPollMs, QStringLiteral("revoked"), showsPairing);
    QVERIFY2(pairingShown, "the pairing screen did not come back after the token was revoked");
}

void EndToEnd::raisedRebootTokenRestartsThePlayerScreen()
{
    // Typed in lower case: the code goes out trimmed and in upper case.
    QVERIFY(service->setCode(QStringLiteral("KRV7E2")));
    QString failure = pair(QStringLiteral("krv7e2"), QStringLiteral("KRV7E2"));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY2(watch(30'000, QStringLiteral("paired-again"), showsImage),
        "the player screen did not play after pairing again");
    QCOMPARE(setting(QStringLiteral("krova.rebootToken")).toDouble(), 1.0);

    QVERIFY(service->clearRequests());
    QVERIFY(service->writeProgram(program({ redItem, blueItem, webItem }, 2)));
    // Periodic polls are 15 s apart; a restart polls again at once.
    QList<Json> fetches;
    const bool restarted = waitFor(afterPollMs, [&] {
        fetches = requestsTo(service->requests(), "GET", QStringLiteral("/api/screens/program"));
        for (qsizetype i = 1; i < fetches.size(); ++i) {
            if (timeOf(fetches[i - 1]).msecsTo(timeOf(fetches[i])) <= 3000)
                return true;
        }
        return false;
    });
    QStringList times;
    for (const Json &fetch : fetches)
        times << QString::fromStdString(fetch["time"]);
    QVERIFY2(restarted,
        qPrintable(QStringLiteral("no two program fetches in quick succession after the reboot "
                                  "token rose; fetches at: %1")
                       .arg(times.join(QStringLiteral(", ")))));
    QCOMPARE(setting(QStringLiteral("krova.rebootToken")).toDouble(), 2.0);
    QVERIFY2(watch(30'000, QStringLiteral("restarted"), showsImage),
        "the restarted player screen did not play");
}

void EndToEnd::startWithStoredTokenFetchesTheProgramOnce()
{
    stopPlayer();
    QVERIFY(service->clearRequests());
    QString failure = startPlayer();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // The window's first activation, which used to count as a return to the
    // foreground and poll a second time.
    failure = focusWindow();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY2(watch(30'000, QStringLiteral("stored-token"), showsImage),
        "the player did not play with its stored token");
    QVERIFY2(waitFor(10'000,
                 [this] {
                     return !requestsTo(
                         service->requests(), "POST", QStringLiteral("/api/screens/heartbeat"))
                                 .isEmpty();
                 }),
        "no heartbeat at start");

    // Periodic polls and heartbeats come 15 and 30 s after the start's own:
    // count what came within 10 s of the first fetch.
    const QList<Json> fetches
        = requestsTo(service->requests(), "GET", QStringLiteral("/api/screens/program"));
    QVERIFY(!fetches.isEmpty());
    const QDateTime first = timeOf(fetches.first());
    const auto early = [&first](const QList<Json> &requests) {
        QStringList times;
        for (const Json &request : requests) {
            if (first.msecsTo(timeOf(request)) < 10'000)
                times << QString::fromStdString(request["time"]);
        }
        return times;
    };
    const QStringList earlyFetches = early(fetches);
    QVERIFY2(earlyFetches.size() == 1,
        qPrintable(QStringLiteral("%1 program fetches at start (at %2), expected one")
                       .arg(earlyFetches.size())
                       .arg(earlyFetches.join(QStringLiteral(", ")))));
    const QStringList earlyHeartbeats
        = early(requestsTo(service->requests(), "POST", QStringLiteral("/api/screens/heartbeat")));
    QVERIFY2(earlyHeartbeats.size() == 1,
        qPrintable(
            QStringLiteral("%1 heartbeats at start, expected one").arg(earlyHeartbeats.size())));
}

QStringList EndToEnd::journaledPlays() const
{
    QFile file(work.filePath(QStringLiteral("data/krova/krova_player/plays.journal")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<std::pair<quint64, QString>> held;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const Json record = Json::parse(line.toStdString(), nullptr, false);
        if (!record.is_object())
            continue;
        if (record.contains("doneThrough")) {
            const quint64 done = record["doneThrough"].get<quint64>();
            held.removeIf([done](const auto &entry) { return entry.first <= done; });
            continue;
        }
        const qint64 micros = record["playedAtUs"].get<qint64>();
        QString text = QDateTime::fromMSecsSinceEpoch(micros / 1000, Qt::UTC)
                           .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
        if (micros % 1000 != 0)
            text += QStringLiteral("%1").arg(micros % 1000, 3, 10, QLatin1Char('0'));
        held.append({ record["seq"].get<quint64>(), text + u'Z' });
    }
    QStringList times;
    for (const auto &entry : held)
        times << entry.second;
    return times;
}

QStringList EndToEnd::receivedPlays()
{
    QStringList times;
    for (const Json &event : service->plays())
        times << QString::fromStdString(event["playedAt"]);
    return times;
}

// Plays are kept on disk until the service has them: a player killed outright
// sends them after its restart, and one stopped by the service manager sends
// them before it exits, with success.
void EndToEnd::noPlayIsLostToAKillOrAStop()
{
    const Json quickRed = item("red", "img-red", "IMAGE", "file", "Red", "/media/red.png", 1000);
    const Json quickBlue
        = item("blue", "img-blue", "IMAGE", "file", "Blue", "/media/blue.png", 1000);
    QVERIFY(service->writeProgram(program({ quickRed, quickBlue }, 2)));
    const qsizetype receivedBefore = receivedPlays().size();
    stopPlayer();
    QCOMPARE(player.exitStatus(), QProcess::NormalExit);
    QCOMPARE(player.exitCode(), 0);

    // Killed a few showings in, long before its first flush 30 s after start.
    QString failure = startPlayer();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY2(waitFor(20'000, [this] { return journaledPlays().size() >= 5; }),
        "the player recorded no plays");
    player.kill();
    QVERIFY(player.waitForFinished(10'000));
    const QStringList beforeKill = journaledPlays();
    QVERIFY(beforeKill.size() >= 5);

    failure = startPlayer();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QStringList received;
    QVERIFY2(waitFor(30'000,
                 [&] {
                     received = receivedPlays();
                     return std::all_of(beforeKill.begin(), beforeKill.end(),
                         [&](const QString &time) { return received.contains(time); });
                 }),
        qPrintable(QStringLiteral("plays recorded before the kill did not arrive: %1")
                       .arg(beforeKill.join(u' '))));
    for (const QString &time : beforeKill)
        QVERIFY2(received.count(time) == 1, qPrintable(time + QStringLiteral(" arrived twice")));

    // Stopped with plays still to send: they arrive before the player exits.
    QVERIFY2(waitFor(20'000, [this] { return journaledPlays().size() >= 3; }),
        "the restarted player recorded no plays");
    player.terminate();
    QVERIFY(player.waitForFinished(10'000));
    QCOMPARE(player.exitStatus(), QProcess::NormalExit);
    QCOMPARE(player.exitCode(), 0);
    QVERIFY2(journaledPlays().isEmpty(),
        qPrintable(QStringLiteral("still in the journal after the stop: %1")
                       .arg(journaledPlays().join(u' '))));
    // No answer was lost in this step, so nothing came twice.
    received = receivedPlays().mid(receivedBefore);
    QCOMPARE(QSet<QString>(received.begin(), received.end()).size(), received.size());

    QVERIFY(service->writeProgram(program({ redItem, blueItem, webItem }, 2)));
    failure = startPlayer();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

// A power cut takes the router with the screen: the player comes back first
// and plays what it had, from disk, until the service answers again.
void EndToEnd::restartsWithoutTheServiceAndPlaysFromDisk()
{
    QVERIFY(service->writeProgram(program({ redItem, blueItem, clipItem }, 2)));
    // The program has arrived, the video is in the cache and each image has
    // shown at least once, so there is a copy of each to fall back on.
    QSet<QString> seen;
    const bool played = watch(
        afterPollMs + 30'000, QStringLiteral("before-power-cut"),
        [&](const Frame &) {
            return seen.contains(QStringLiteral("video")) && seen.contains(QStringLiteral("red"))
                && seen.contains(QStringLiteral("blue")) && QFile::exists(clipCachePath());
        },
        [&](const Frame &frame) { seen.insert(frame.dominant); });
    QVERIFY2(played,
        qPrintable(QStringLiteral("the program of two images and a video did not play; seen: %1")
                       .arg(QStringList(seen.begin(), seen.end()).join(u' '))));
    stopPlayer();
    QCOMPARE(player.exitCode(), 0);
    const QStringList receivedBefore = receivedPlays();
    QVERIFY2(service->stop(), "the service did not shut down cleanly");

    QString failure = startPlayer();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // Everything comes from disk: the images from their last good copies,
    // the video from the cache. The chip says the service is not there.
    seen.clear();
    int chipMissing = 0;
    const bool fromDisk = watch(
        30'000, QStringLiteral("offline-start"),
        [&](const Frame &) {
            return seen.contains(QStringLiteral("video")) && seen.contains(QStringLiteral("red"))
                && seen.contains(QStringLiteral("blue"));
        },
        [&](const Frame &frame) {
            if (frame.dominant != QLatin1String("black") && !frame.chip())
                ++chipMissing;
            seen.insert(frame.dominant);
            keepShot(QStringLiteral("offline-start-%1").arg(frame.dominant), frame);
        });
    QVERIFY2(fromDisk,
        qPrintable(QStringLiteral("started without the service, the player did not play its last "
                                  "program; seen: %1")
                       .arg(QStringList(seen.begin(), seen.end()).join(u' '))));
    QVERIFY2(chipMissing == 0,
        qPrintable(QStringLiteral("the chip was missing in %1 screenshots without the service")
                       .arg(chipMissing)));
    const QStringList offlinePlays = journaledPlays();
    QVERIFY2(offlinePlays.size() >= 3, "the showings without the service were not recorded");
    for (const QString &time : offlinePlays)
        QVERIFY2(!receivedBefore.contains(time), "a play of this run was received before it ran");

    // The service returns: what was played meanwhile arrives, and a new
    // revision is applied at the next poll.
    failure = startService();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY2(waitFor(afterPollMs,
                 [&] {
                     const QStringList received = receivedPlays();
                     return std::all_of(offlinePlays.begin(), offlinePlays.end(),
                         [&](const QString &time) { return received.contains(time); });
                 }),
        qPrintable(QStringLiteral("plays recorded without the service did not arrive: %1")
                       .arg(offlinePlays.join(u' '))
            + portNote));
    QVERIFY(service->writeProgram(program({ redItem, blueItem, webItem }, 2)));
    QVERIFY2(watch(afterPollMs + 15'000, QStringLiteral("new-revision-after-offline-start"),
                 [](const Frame &frame) { return frame.dominant == QLatin1String("web"); }),
        qPrintable(
            QStringLiteral("the new revision did not play after the service returned") + portNote));
}

void EndToEnd::statusEndpointOffThisMachineOnlyWithSecretAndTls()
{
    // Another address without a secret: the player starts and plays, without
    // the endpoint.
    stopPlayer();
    extraEnvironment.insert(QStringLiteral("KROVA_STATUS_ADDRESS"), QStringLiteral("0.0.0.0"));
    qsizetype from = playerLog.size();
    QString failure = startPlayer();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY2(waitFor(20'000,
                 [&] {
                     playerLog += player.readAll();
                     return playerLog.indexOf("status endpoint not started", from) >= 0;
                 }),
        qPrintable(playerOutput()));
    QVERIFY(statusAddress(from).isEmpty());
    const QString loopback = QStringLiteral("http://127.0.0.1:%1").arg(statusPort);
    QCOMPARE(statusGet(loopback, QStringLiteral("/status"), nullptr), -1);
    QVERIFY(player.state() == QProcess::Running);

    // With a secret: TLS with the player's own certificate, and the bearer
    // token on every request.
    stopPlayer();
    const QByteArray secret = "e2e-status-secret-0123456789";
    const QString secretPath = work.filePath(QStringLiteral("status-secret"));
    QFile secretFile(secretPath);
    QVERIFY(secretFile.open(QIODevice::WriteOnly) && secretFile.write(secret + '\n') > 0);
    secretFile.close();
    QVERIFY(secretFile.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    extraEnvironment.insert(QStringLiteral("KROVA_STATUS_SECRET_FILE"), secretPath);
    from = playerLog.size();
    failure = startPlayer();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QString base;
    QVERIFY2(waitFor(20'000, [&] { return !(base = statusAddress(from)).isEmpty(); }),
        qPrintable(playerOutput()));
    QCOMPARE(base, QStringLiteral("https://0.0.0.0:%1").arg(statusPort));
    // The certificate is kept owner-only, and the log names its fingerprint.
    const QString certificatePath
        = work.filePath(QStringLiteral("data/krova/krova_player/status-tls.crt"));
    QFile certificateFile(certificatePath);
    QVERIFY2(certificateFile.open(QIODevice::ReadOnly), qPrintable(certificatePath));
    QCOMPARE(certificateFile.permissions() & (QFile::ReadGroup | QFile::ReadOther),
        QFile::Permissions());
    const QByteArray fingerprint = QSslCertificate(certificateFile.readAll())
                                       .digest(QCryptographicHash::Sha256)
                                       .toHex(':')
                                       .toUpper();
    QVERIFY2(playerLog.indexOf("certificate SHA-256 " + fingerprint, from) >= 0,
        qPrintable(playerOutput()));
    // A client that pinned that certificate, under the name it is made out to.
    const QString secure = QStringLiteral("https://krova-player:%1").arg(statusPort);
    const QStringList pinned = { QStringLiteral("--cacert"), certificatePath,
        QStringLiteral("--resolve"), QStringLiteral("krova-player:%1:127.0.0.1").arg(statusPort) };
    const auto bearer = [&](const QByteArray &token) {
        return pinned
            + QStringList { QStringLiteral("-H"),
                  QStringLiteral("Authorization: Bearer %1").arg(QString::fromLatin1(token)) };
    };
    QCOMPARE(statusGet(secure, QStringLiteral("/status"), nullptr, pinned), 401);
    QCOMPARE(statusGet(secure, QStringLiteral("/status"), nullptr, bearer("wrong")), 401);
    QByteArray body;
    QCOMPARE(statusGet(secure, QStringLiteral("/status"), &body, bearer(secret)), 200);
    QVERIFY(Json::parse(body.toStdString(), nullptr, false).contains("onShow"));
    // Plain HTTP gets no answer.
    QVERIFY(statusGet(QStringLiteral("http://127.0.0.1:%1").arg(statusPort),
                QStringLiteral("/status"), nullptr)
        != 200);
    extraEnvironment.clear();
}

void EndToEnd::operatorUnpairsWithU()
{
    QVERIFY2(!setting(QStringLiteral("krova.deviceToken")).isEmpty(), "not paired at this step");
    QString failure = pressKeys({ QStringLiteral("u") });
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    // The dialog: a box of the pairing screen's colour in the middle of the screen.
    QRect box;
    Frame dialog;
    const bool opened = watch(10'000, QStringLiteral("unpair-dialog"), [&](const Frame &frame) {
        const QImage &shot = frame.image;
        if (shot.isNull() || frame.dominant == QLatin1String("pairing"))
            return false;
        QRect found;
        for (int y = 0; y < shot.height(); y += 2) {
            for (int x = 0; x < shot.width(); x += 2) {
                if (shot.pixel(x, y) == (0xff000000 | pairingBackground))
                    found |= QRect(x, y, 1, 1);
            }
        }
        box = found;
        dialog = frame;
        return found.width() > 200 && found.height() > 100
            && qAbs(found.center().x() - shot.width() / 2) < 8
            && qAbs(found.center().y() - shot.height() / 2) < 8;
    });
    QVERIFY2(opened, "U did not open a centred unpair dialog");

    // "Unpair" is the last button, in the bottom-right corner inside the
    // dialog's 24 px padding.
    const QPoint unpair = box.bottomRight() - QPoint(24 + 20, 24 + 12);
    QVERIFY2(dialog.image.pixel(unpair) != (0xff000000 | pairingBackground),
        qPrintable(QStringLiteral("no button at %1,%2 in the dialog %3,%4 %5x%6")
                       .arg(unpair.x())
                       .arg(unpair.y())
                       .arg(box.x())
                       .arg(box.y())
                       .arg(box.width())
                       .arg(box.height())));
    // A headless sway has no pointer: there the operator uses the keyboard,
    // from Cancel, which has the focus, to Unpair.
    failure
        = wayland ? pressKeys({ QStringLiteral("Tab"), QStringLiteral("Return") }) : click(unpair);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    const bool pairingShown = watch(15'000, QStringLiteral("unpaired"), showsPairing);
    QVERIFY2(pairingShown, "the pairing screen did not come back after Unpair");
    QVERIFY2(waitFor(5'000,
                 [this] {
                     return setting(QStringLiteral("krova.deviceToken")).isEmpty()
                         && setting(QStringLiteral("krova.screenName")).isEmpty();
                 }),
        qPrintable(QStringLiteral("the settings still hold the device: %1").arg(settingsText())));
}

QTEST_GUILESS_MAIN(EndToEnd)
#include "tst_end_to_end.moc"
