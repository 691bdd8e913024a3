#include "composition_root.h"
#include "http_client.h"
#include "media_cache.h"
#include "models.h"
#include "support/dev_service.h"
#include "support/manual_scheduler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <qcoro/qcorotask.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QTest {
// Lets QCOMPARE print an optional string when a comparison fails. Qt Test frees the returned text
// with delete[], so the empty case has to hand back a qstrdup copy and not the literal itself.
template <> char *toString(const std::optional<QString> &value)
{
    return value ? toString(*value) : qstrdup("none");
}
} // namespace QTest

using namespace krova;
using krova::test::DevService;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// The whole test program shares one private folder and the cache in it, made
// once the local service is up.
QTemporaryDir &tempRoot()
{
    // Built on first use and deleted with its contents when statics are destroyed at program exit,
    // after cleanupTestCase has already dropped the cache that lives inside it.
    static QTemporaryDir dir;
    return dir;
}

// Short enough that a stalled download ends within the test's patience,
// long enough that a loaded machine does not look stalled.
constexpr auto stallTime = 2s;

// Time for the pace of downloads; it moves only when a test says so. Made
// before, and gone after, every client and cache.
krova::test::ManualScheduler &paceClock()
{
    static krova::test::ManualScheduler made;
    return made;
}

// Returns the holder by reference so that initTestCase can fill it and cleanupTestCase can empty
// it. It is null outside that span.
std::unique_ptr<HttpClient> &theHttpClient()
{
    static std::unique_ptr<HttpClient> made;
    return made;
}

std::unique_ptr<MediaCache> &theCache()
{
    static std::unique_ptr<MediaCache> made;
    return made;
}

// Dereferences the holder without a check, so it may be called only between initTestCase and
// cleanupTestCase.
MediaCache &cache()
{
    return *theCache();
}

// Must agree with the file name given to addMedia in initTestCase. Item addresses, scripted rules
// and request lookups all use this one path.
const QString clipPath = QStringLiteral("/media/clip.mp4");

// Goes through ProgramItem::fromJson, so tests get items parsed the way JSON input is. The src may
// be absolute or a bare path such as /media/a.mp4, and the defaults describe a playable video
// file.
ProgramItemPtr makeItem(const QString &src, const QString &mediaId = QStringLiteral("clip"),
    const QString &type = QStringLiteral("VIDEO"), const QString &kind = QStringLiteral("file"))
{
    return ProgramItem::fromJson(Json { { "id", "item" }, { "mediaId", mediaId.toStdString() },
        { "type", type.toStdString() }, { "kind", kind.toStdString() },
        { "src", src.toStdString() } });
}

QString cachePath(const QString &name)
{
    return cache().directory() + u'/' + name;
}

QString keyPath(const ProgramItemPtr &item)
{
    return cachePath(cache().keyFor(*item));
}

// Hidden and System are included so that dot files and dangling links cannot go unnoticed. A
// missing folder and an empty one both give an empty list, so tests that care about the difference
// check for existence separately.
QStringList cacheEntries()
{
    return QDir(cache().directory())
        .entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Runs the event loop until the lookup coroutine finishes, so downloads in flight can make
// progress during this call.
std::optional<CachedFile> cachedFile(const ProgramItemPtr &item)
{
    return QCoro::waitFor(cache().cached(item));
}

// Drops the file identity and keeps the path, which can then be compared directly with keyPath()
// or std::nullopt.
std::optional<QString> cached(const ProgramItemPtr &item)
{
    const std::optional<CachedFile> file = cachedFile(item);
    return file ? std::optional(file->path) : std::nullopt;
}

// The identity of whatever is at `path`, a link itself rather than what it points to.
CachedFile identify(const QString &path)
{
    // Zeroed first, so a path that cannot be examined yields device 0 and inode 0 and not leftover
    // stack contents.
    struct stat info
    {
    };
    ::lstat(QFile::encodeName(path).constData(), &info);
    return CachedFile { path, quint64(info.st_dev), quint64(info.st_ino) };
}

// Keeps the event loop turning while it waits, which the download needs to advance. Returns false
// after 10 s; with the 2 s stall time a hanging answer ends well before that.
bool settle(const MediaDownloadPtr &download)
{
    return QTest::qWaitFor([&] { return download->isFinished(); }, 10'000);
}

// A file that cannot be opened and an empty file both read as empty bytes, so a test proves
// presence by comparing with non-empty content.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Opening with WriteOnly truncates, so an existing file is replaced in place and keeps its inode.
// Tests that need a new identity write another file and rename it.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Uses mode 0700 because the cache refuses a folder that its group can write to. Fails if the path
// already exists or its parent does not.
bool makePrivateFolder(const QString &path)
{
    return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0;
}

// Masks off the file type bits and looks at a link itself. A missing path gives 0, so comparing
// with 0700 also proves that the folder exists.
mode_t modeOf(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

void removeCacheFolder()
{
    const QString path = cache().directory();
    const QFileInfo info(path);
    // The link test has to come first. Removing recursively through a link would empty the folder
    // it points to, and a test may have left a link, a plain file or a folder here.
    if (info.isSymLink() || info.isFile())
        QFile::remove(path);
    else
        QDir(path).removeRecursively();
}

// The service logs headers as a list of name and value pairs. Names are compared without regard to
// case, as HTTP requires, the first match wins, and an absent header is nullopt, distinct from one
// with an empty value.
std::optional<QString> header(const Json &request, const char *name)
{
    for (const Json &pair : request["headers"]) {
        if (QString::fromStdString(pair[0].get<std::string>())
                .compare(QLatin1String(name), Qt::CaseInsensitive)
            == 0)
            return QString::fromStdString(pair[1].get<std::string>());
    }
    return std::nullopt;
}

// Plain HTTP on loopback that answers every request with fixed bytes and then
// closes: for answers the screen service does not give.
class RawServer
{
public:
    explicit RawServer(QByteArray answer)
        : answer(std::move(answer))
    {
        // Without a port argument the system picks a free one, which url() then reads back.
        // Listening starts in the constructor, so the address is usable at once.
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            // One newConnection signal may stand for several waiting sockets, so the queue is
            // drained each time.
            while (QTcpSocket *socket = server.nextPendingConnection())
                serve(socket);
        });
    }

    // An empty path gives just the scheme, host and port, which the redirect test uses as a
    // prefix.
    [[nodiscard]] QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path);
    }
    // Counts requests whose header block arrived in full, not connections. A client that retries
    // raises it more than once.
    int requests = 0;

private:
    void serve(QTcpSocket *socket)
    {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            // A request may arrive in pieces, so bytes are gathered per socket until the blank
            // line that ends the headers. Dropping the entry before answering also keeps a later
            // socket at the same address from inheriting old bytes.
            received[socket] += socket->readAll();
            if (!received[socket].contains("\r\n\r\n"))
                return;
            received.remove(socket);
            ++requests;
            socket->write(answer);
            // Closes after the pending answer has been written. For an answer with no declared
            // length, this close is what marks the end of the body.
            socket->disconnectFromHost();
        });
    }

    QTcpServer server;
    QByteArray answer;
    QHash<QTcpSocket *, QByteArray> received;
};

// Plain HTTP on loopback that answers with `head` and then keeps sending
// `piece` at every turn of its own timer, never ending the body: a trickle or
// an endless body, as fast as `piece` makes it. Counts the connections that
// the client has closed.
class EndlessServer
{
public:
    EndlessServer(QByteArray head, QByteArray piece)
        : head(std::move(head))
        , piece(std::move(piece))
    {
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection())
                serve(socket);
        });
        // Keeps the client's no-progress deadline from ever running out.
        pump.setInterval(20);
        QObject::connect(&pump, &QTimer::timeout, &server, [this] {
            for (QTcpSocket *socket : std::as_const(open)) {
                if (socket->bytesToWrite() < 256 * 1024)
                    socket->write(this->piece);
            }
        });
        pump.start();
    }

    [[nodiscard]] QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(server.serverPort()).arg(path);
    }
    int requests = 0;
    int closed = 0;

private:
    void serve(QTcpSocket *socket)
    {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
            open.removeAll(socket);
            ++closed;
            socket->deleteLater();
        });
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            if (!socket->readAll().isEmpty() && !open.contains(socket)) {
                ++requests;
                socket->write(head);
                open.append(socket);
            }
        });
    }

    // Before the server, whose sockets report their end as they go with it.
    QList<QTcpSocket *> open;
    QTcpServer server;
    QTimer pump;
    QByteArray head;
    QByteArray piece;
};

} // namespace

class TestMediaCache : public QObject
{
    Q_OBJECT

    std::unique_ptr<DevService> service;
    QByteArray token;
    QByteArray clipBytes;

    // The headers a paired screen would send. The token is read at call time, so this is
    // meaningful only after pairing.
    QMap<QString, QString> authorization() const
    {
        return { { QStringLiteral("Authorization"), QString::fromLatin1("Bearer " + token) } };
    }
    // Passing false for withToken sends no extra headers at all, which makes the service refuse
    // its protected media.
    MediaDownloadPtr warm(const ProgramItemPtr &item, bool withToken = true)
    {
        return cache().warm(item, withToken ? authorization() : QMap<QString, QString>());
    }
    // Makes a new item object each time. Calls with the same media id share a cache key without
    // sharing a pointer; a different media id gives another key for the same address.
    ProgramItemPtr clip(const QString &mediaId = QStringLiteral("clip"))
    {
        return makeItem(service->origin() + clipPath, mediaId);
    }
    // Filters the service's log by exact path, in logged order, so that unrelated traffic does not
    // disturb the counts.
    QList<Json> requestsFor(const QString &path)
    {
        QList<Json> found;
        for (const Json &request : service->requests()) {
            if (QString::fromStdString(request["path"].get<std::string>()) == path)
                found.append(request);
        }
        return found;
    }
    bool script(Json rule) { return service->script(rule); }

private slots:
    void initTestCase()
    {
        QVERIFY(tempRoot().isValid());
        // The player's own folder for it.
        QCOMPARE(CompositionRoot::defaultMediaDirectory(), QDir::tempPath() + "/krova_media");
        service = std::make_unique<DevService>();
        QVERIFY2(service->start(), qPrintable(service->errorString()));
        const TrustConfig trust(service->origin(), QSslCertificate::fromPath(service->caFile()));
        theHttpClient()
            = std::make_unique<HttpClient>(trust.tls(), HttpLimits { .stall = stallTime });
        // The demuxers' verdict on a body of no stated length, for bodies
        // that are no video: all are whole but the one that says otherwise.
        const auto whole = [](const QString &path) { return readFile(path) != "cut short"; };
        theCache()
            = std::make_unique<MediaCache>(tempRoot().path() + QStringLiteral("/krova_media"),
                trust, *theHttpClient(), paceClock(), CacheLimits { .wholeMedia = whole });
        token = service->pair();
        QVERIFY(!token.isEmpty());
        // Larger than one read chunk, so the body arrives in several pieces.
        clipBytes.resize(700 * 1024);
        QRandomGenerator generator(7);
        for (char &byte : clipBytes)
            byte = char(generator.bounded(256));
        QVERIFY(service->addMedia(QStringLiteral("clip.mp4"), clipBytes));
    }

    // Done here because function statics would otherwise be destroyed after main returns, when the
    // application object is already gone.
    void cleanupTestCase()
    {
        theCache().reset();
        theHttpClient().reset();
    }

    // Also clears up after a test that failed halfway. The last check makes sure each test starts
    // with no folder, which several of them rely on.
    void init()
    {
        QVERIFY(service->clearScripts());
        QVERIFY(service->clearRequests());
        removeCacheFolder();
        QVERIFY(!QFileInfo::exists(cache().directory()));
    }

    // A key is the media id stripped to ASCII letters, digits and hyphens, a hyphen, the 32-bit
    // FNV-1a hash of the address in hex, and .mp4. Each UTF-16 unit is one step: xor, then
    // multiply by the prime 01000193. For é, 811c9dc5 xor e9 is 811c9d2c, and the product modulo
    // 2^32 is 6c0b6c44.
    void keyFromAddress_data()
    {
        QTest::addColumn<QString>("mediaId");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("key");

        QTest::addRow("published vector") << "A_b.9"
                                          << "abc"
                                          << "Ab9-1a47e90b.mp4";
        // The hash is 0d368b73, written with seven digits. Padding it to eight would change the
        // file name, and copies already stored under the old name would no longer be found.
        QTest::addRow("hash below 0x10000000 has no leading zero") << "x"
                                                                   << "akd"
                                                                   << "x-d368b73.mp4";
        // With no units to hash there is no step to run, so the starting value itself appears in
        // the name.
        QTest::addRow("empty address is the offset basis") << "m"
                                                           << ""
                                                           << "m-811c9dc5.mp4";
        QTest::addRow("empty media id") << ""
                                        << "abc"
                                        << "-1a47e90b.mp4";
        // The accented letter is dropped along with the punctuation, so letters outside ASCII do
        // not count as letters here. The separating hyphen stays even though nothing precedes it.
        QTest::addRow("media id of removed characters only") << "_./ é"
                                                             << "abc"
                                                             << "-1a47e90b.mp4";
        QTest::addRow("case and hyphens kept") << "Ab-Z-09"
                                               << "abc"
                                               << "Ab-Z-09-1a47e90b.mp4";
        // é is one UTF-16 unit (233); its UTF-8 bytes would give 1e9de8c1.
        QTest::addRow("é hashes as one unit") << "v" << QStringLiteral("é") << "v-6c0b6c44.mp4";
        // U+1F600 is the surrogate pair D83D DE00: two steps.
        QTest::addRow("outside the BMP hashes as two units")
            << "v" << QString::fromUcs4(U"\U0001F600") << "v-cb31c4b8.mp4";
    }

    void keyFromAddress()
    {
        QFETCH(QString, mediaId);
        QFETCH(QString, address);
        QFETCH(QString, key);
        QCOMPARE(MediaCache::keyFor(mediaId, address), key);
    }

    void keyOfItemUsesItsAbsoluteAddress()
    {
        QCOMPARE(cache().keyFor(*makeItem(
                     QStringLiteral("https://cdn.example/é.mp4"), QStringLiteral("A_b.9"))),
            QStringLiteral("Ab9-e4e84268.mp4"));

        const ProgramItemPtr onService = makeItem(QStringLiteral("/media/a.mp4"));
        // Makes sure the item really has a relative address; otherwise the next comparison would
        // hold even if the key were taken from the raw src.
        QVERIFY(onService->absoluteSrc(service->origin()) != onService->src());
        QCOMPARE(cache().keyFor(*onService),
            MediaCache::keyFor(onService->mediaId(), onService->absoluteSrc(service->origin())));

        // Same media id, another address: another file.
        QVERIFY(cache().keyFor(*makeItem(QStringLiteral("https://a.example/v.mp4")))
            != cache().keyFor(*makeItem(QStringLiteral("https://b.example/v.mp4"))));
    }

    void downloadStoresCompleteFile_data()
    {
        QTest::addColumn<bool>("leftover");
        QTest::addRow("no folder yet") << false;
        QTest::addRow("longer partial file left by an earlier run") << true;
    }

    void downloadStoresCompleteFile()
    {
        QFETCH(bool, leftover);
        const ProgramItemPtr item = clip();
        if (leftover) {
            QVERIFY(makePrivateFolder(cache().directory()));
            // The leftover is 721,800 bytes, 5,000 more than the clip. If the download wrote over
            // it without truncating, a tail of x would survive and the content check would fail.
            QVERIFY(writeFile(keyPath(item) + ".part", QByteArray(clipBytes.size() + 5000, 'x')));
        }
        // With the leftover in place this shows that a partial file is never reported as a cached
        // copy.
        QCOMPARE(cached(item), std::nullopt);

        const MediaDownloadPtr download = warm(item);
        QVERIFY(settle(download));

        QCOMPARE(cached(item), keyPath(item));
        QVERIFY(readFile(keyPath(item)) == clipBytes);
        // The finished file is the sole entry, so the partial file was moved into place and not
        // copied.
        QCOMPARE(cacheEntries(), QStringList { cache().keyFor(*item) });
        QCOMPARE(modeOf(cache().directory()), mode_t(0700));

        const QList<Json> requests = requestsFor(clipPath);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(header(requests[0], "Authorization"), QString::fromLatin1("Bearer " + token));
        // Counted against Content-Length as sent, so never compressed.
        QCOMPARE(header(requests[0], "Accept-Encoding"), QStringLiteral("identity"));
    }

    void existingFileSendsNoRequest()
    {
        const ProgramItemPtr item = clip();
        QVERIFY(makePrivateFolder(cache().directory()));
        // The content differs from what the service would send, so any new download would show. It
        // also shows that a present file is accepted on its name, without checking its bytes.
        QVERIFY(writeFile(keyPath(item), "earlier copy"));

        const MediaDownloadPtr download = warm(item);
        QVERIFY(settle(download));
        QCOMPARE(readFile(keyPath(item)), QByteArray("earlier copy"));
        QVERIFY(requestsFor(clipPath).isEmpty());
    }

    void nothingCached_data()
    {
        QTest::addColumn<QByteArray>("rule"); // for the clip's path; empty: the real answer
        QTest::addColumn<bool>("withToken");

        // A success status is not enough. These three bytes are part of a nine-byte whole, so
        // storing them would pass a fragment off as the file.
        QTest::addRow("206") << QByteArray(
            R"({"status": 206, "body": "abc", "headers": {"Content-Range": "bytes 0-2/9"}})")
                             << true;
        QTest::addRow("304") << QByteArray(R"({"status": 304})") << true;
        QTest::addRow("500") << QByteArray(R"({"status": 500, "body": "oops"})") << true;
        // An empty rule leaves the service to its own behaviour, and the missing token then brings
        // the refusal.
        QTest::addRow("401 without the token") << QByteArray() << false;
        QTest::addRow("empty body") << QByteArray(R"({"status": 200, "body": ""})") << true;
        QTest::addRow("body cut short") << QByteArray(R"({"truncate": true})") << true;
        // A maintenance page or a playlist answered in place of the file.
        const auto answeredAs = [](const char *type, const char *body) {
            return QByteArray::fromStdString(Json {
                { "status", 200 }, { "body", body }, { "headers", { { "Content-Type", type } } } }
                                                 .dump());
        };
        QTest::addRow("HTML page")
            << answeredAs("text/html; charset=utf-8", "<html>down</html>") << true;
        QTest::addRow("playlist") << answeredAs("application/vnd.apple.mpegurl", "#EXTM3U") << true;
        // Both end after the stall time, long before the test gives up.
        QTest::addRow("no answer") << QByteArray(R"({"hang": true})") << true;
        // Truncating and hanging together send part of the body and then go silent, so the stall
        // limit has to end the download and clear away the partial file.
        QTest::addRow("stalled mid-body")
            << QByteArray(R"({"truncate": true, "hang": true})") << true;
    }

    void nothingCached()
    {
        QFETCH(QByteArray, rule);
        QFETCH(bool, withToken);
        if (!rule.isEmpty()) {
            Json parsed = Json::parse(rule.toStdString());
            // The rows leave out the path, since each rule applies to the clip; it is added here
            // before the rule is sent.
            parsed["path"] = clipPath.toStdString();
            QVERIFY(script(parsed));
        }
        const ProgramItemPtr item = clip();

        QVERIFY(settle(warm(item, withToken)));
        // Exactly one request shows that the failure came from the answer, not from a download
        // that never started, and that it was not retried.
        QCOMPARE(requestsFor(clipPath).size(), 1);
        QCOMPARE(cached(item), std::nullopt);
        QCOMPARE(cacheEntries(), QStringList()); // neither the file nor its partial file
    }

    void unreachableAddress_data()
    {
        QTest::addColumn<QString>("src");
        // Listening and closing again yields a port that was free a moment ago, so a connection to
        // it is refused at once and does not wait for a timeout.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        QTest::addRow("refused connection")
            << QStringLiteral("http://127.0.0.1:%1/v.mp4").arg(port);
        // The bracket that opens an IPv6 host is never closed, so no valid URL results and there
        // is nothing to connect to.
        QTest::addRow("address that does not parse") << QStringLiteral("https://[::1/v.mp4");
    }

    void unreachableAddress()
    {
        QFETCH(QString, src);
        const ProgramItemPtr item = makeItem(src);
        QVERIFY(settle(warm(item)));
        QCOMPARE(cached(item), std::nullopt);
        QCOMPARE(cacheEntries(), QStringList());
    }

    void answerWithoutServiceHelp_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QByteArray>("stored"); // empty: nothing cached

        QTest::addRow("no declared length")
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello")
            << QByteArray("hello");
        QTest::addRow("chunked") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                                               "Connection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
                                 << QByteArray("hello");
        QTest::addRow("no declared length, not whole to the demuxers")
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\ncut short") << QByteArray();
        QTest::addRow("chunked, not whole to the demuxers")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                          "Connection: close\r\n\r\n9\r\ncut short\r\n0\r\n\r\n")
            << QByteArray();
        QTest::addRow("declared length, never put to the demuxers") << QByteArray(
            "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\ncut short") << QByteArray("cut short");
        QTest::addRow("no declared length, empty body")
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n") << QByteArray();
        QTest::addRow("chunked body cut short")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel")
            << QByteArray();
        QTest::addRow("not HTTP") << QByteArray("nonsense\r\n\r\n") << QByteArray();
        // Without a Content-Length, the range still says how much was to come.
        QTest::addRow("Content-Range says more was to come") << QByteArray(
            "HTTP/1.1 200 OK\r\nContent-Range: bytes 0-9/10\r\n"
            "Connection: close\r\n\r\nhello") << QByteArray();
        QTest::addRow("Content-Range of a later span") << QByteArray(
            "HTTP/1.1 200 OK\r\nContent-Range: bytes 5-9/10\r\n"
            "Connection: close\r\n\r\nhello") << QByteArray();
        QTest::addRow("Content-Range of the whole file") << QByteArray(
            "HTTP/1.1 200 OK\r\nContent-Range: bytes 0-4/5\r\n"
            "Connection: close\r\n\r\nhello") << QByteArray("hello");
    }

    void answerWithoutServiceHelp()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QByteArray, stored);
        RawServer server(answer);
        const ProgramItemPtr item = makeItem(server.url(QStringLiteral("/v.mp4")));

        QVERIFY(settle(warm(item)));
        QVERIFY(server.requests >= 1); // Qt retries an answer it cannot parse
        if (stored.isEmpty()) {
            QCOMPARE(cached(item), std::nullopt);
            QCOMPARE(cacheEntries(), QStringList());
        } else {
            QCOMPARE(cached(item), keyPath(item));
            QCOMPARE(readFile(keyPath(item)), stored);
            QCOMPARE(cacheEntries(), QStringList { cache().keyFor(*item) });
        }
    }

    void secondWarmSharesTheDownload()
    {
        // The 300 ms delay keeps the first download running while the second warm call is made;
        // without it the check that it is unfinished could fail.
        QVERIFY(script({ { "path", clipPath.toStdString() }, { "delayMs", 300 } }));
        const ProgramItemPtr item = clip();

        const MediaDownloadPtr first = warm(item);
        // Uses a separate item object, so the shared handle must be found by key and not by item
        // pointer.
        const MediaDownloadPtr second = warm(clip());
        QCOMPARE(second.get(), first.get());
        QVERIFY(!first->isFinished());

        // Both holders may wait on the one handle.
        int woken = 0;
        // The handle is taken by value so that each coroutine owns a copy in its own frame. The
        // lambda is a named local because its capture must outlive both coroutines, which run on
        // after their returned tasks are dropped.
        auto waitOn = [&woken](MediaDownloadPtr download) -> QCoro::Task<> {
            co_await download->untilFinished();
            ++woken;
        };
        waitOn(first);
        waitOn(second);
        QVERIFY(QTest::qWaitFor([&] { return woken == 2; }, 10'000));

        QCOMPARE(requestsFor(clipPath).size(), 1);
        QCOMPARE(cached(item), keyPath(item));

        // The entry went with the download: the next warm is a new, finished handle.
        const MediaDownloadPtr later = warm(item);
        QVERIFY(later != first);
        QVERIFY(later->isFinished());
        // Still one request: the later handle finished because the file was already there, not
        // because it was fetched again.
        QCOMPARE(requestsFor(clipPath).size(), 1);
    }

    void downloadOutlivesItsCaller()
    {
        {
            const ProgramItemPtr item = clip();
            // Both the returned handle and the item are let go at the end of this block, so only
            // the cache's side can keep the download running.
            warm(item);
        }
        const ProgramItemPtr sameItem = clip();
        QTRY_COMPARE_WITH_TIMEOUT(cached(sameItem), keyPath(sameItem), 10'000);
        QVERIFY(readFile(keyPath(sameItem)) == clipBytes);
    }

    // A download still running when its HTTP client goes ends at once, with
    // no file left; later ones end without a request.
    void downloadEndsWithItsClient()
    {
        QTemporaryDir folder;
        auto http = std::make_unique<HttpClient>(
            TrustConfig(service->origin(), QSslCertificate::fromPath(service->caFile())).tls());
        MediaCache own(folder.filePath(QStringLiteral("krova_media")),
            TrustConfig(service->origin(), {}), *http, paceClock());
        QVERIFY(
            script({ { "path", clipPath.toStdString() }, { "truncate", true }, { "hang", true } }));
        const ProgramItemPtr item = clip();
        const QString part = own.directory() + u'/' + own.keyFor(*item) + ".part";

        const MediaDownloadPtr download = own.warm(item, authorization());
        QTRY_VERIFY(QFileInfo(part).size() > 0);
        QVERIFY(!download->isFinished());

        http.reset();
        QVERIFY(settle(download));
        QVERIFY(QDir(own.directory()).isEmpty());

        QVERIFY(settle(own.warm(item, authorization())));
        QCOMPARE(requestsFor(clipPath).size(), 1);
        QVERIFY(QDir(own.directory()).isEmpty());
    }

    void prune_data()
    {
        QTest::addColumn<QStringList>("program"); // item names
        QTest::addColumn<QStringList>("survivors"); // names in the folder

        // Even with nothing in the program, two entries stay: the partial file of a running
        // download and a subfolder, since pruning deletes files and not folders.
        QTest::addRow("empty program") << QStringList() << QStringList { "flying.part", "sub" };
        // Type and kind must match VIDEO and file exactly, case included. The other four items are
        // in the program, yet their files go, while the partial file belonging to a kept item
        // stays.
        QTest::addRow("only video files are kept") << QStringList { "keep", "embed", "oddKind",
            "image", "lowerType" } << QStringList { "flying.part", "keep", "keep.part", "sub" };
    }

    void prune()
    {
        QFETCH(QStringList, program);
        QFETCH(QStringList, survivors);

        const QMap<QString, ProgramItemPtr> items {
            { "keep", makeItem("https://cdn.example/keep.mp4", "keep") },
            { "embed", makeItem("https://cdn.example/embed", "embed", "VIDEO", "embed") },
            { "oddKind", makeItem("https://cdn.example/odd.mp4", "odd", "VIDEO", "File") },
            { "image", makeItem("https://cdn.example/image.jpg", "image", "IMAGE") },
            { "lowerType", makeItem("https://cdn.example/lower.mp4", "lower", "video") },
        };
        // A media id of its own gives this download a separate key, although it fetches the same
        // clip address.
        const ProgramItemPtr flying = clip(QStringLiteral("flying"));
        // Maps the labels used in the data rows to real file names, since keys hold hashes. The
        // subfolder is named like a partial file on purpose, so its name alone would make it a
        // candidate for deletion.
        QMap<QString, QString> names { { "flying.part", cache().keyFor(*flying) + ".part" },
            { "sub", "gone-1.mp4.part" } };
        for (auto item = items.cbegin(); item != items.cend(); ++item)
            names.insert(item.key(), cache().keyFor(**item));
        names.insert("keep.part", names["keep"] + ".part");

        QVERIFY(makePrivateFolder(cache().directory()));
        for (auto name = names.cbegin(); name != names.cend(); ++name) {
            if (name.key() != "sub")
                QVERIFY(writeFile(cachePath(*name), "x"));
        }
        // These names have no label and appear in no survivor list, so each row requires them to
        // be deleted.
        for (const char *stray : { "notes.txt", ".part", "stray.mp4.part" })
            QVERIFY(writeFile(cachePath(stray), "x"));
        QVERIFY(QDir().mkpath(cachePath(names["sub"])));
        QVERIFY(writeFile(cachePath(names["sub"]) + "/inside", "x"));

        // A download in flight while the prune runs.
        QVERIFY(script({ { "path", clipPath.toStdString() }, { "delayMs", 300 } }));
        const MediaDownloadPtr download = warm(flying);
        QVERIFY(!download->isFinished());

        QList<ProgramItemPtr> list;
        for (const QString &name : program)
            list.append(items[name]);
        QCoro::waitFor(cache().prune(list));

        QStringList expected;
        for (const QString &survivor : survivors)
            expected.append(names[survivor]);
        // The labels are listed in a different order from the hashed names they stand for, while
        // the folder listing is sorted by name.
        expected.sort();
        QCOMPARE(cacheEntries(), expected);
        QVERIFY(QFileInfo::exists(cachePath(names["sub"]) + "/inside"));

        // The spared download completes normally.
        QVERIFY(settle(download));
        QCOMPARE(cached(flying), keyPath(flying));
    }

    void pruneCreatesNoFolder()
    {
        QCoro::waitFor(cache().prune({ clip() }));
        QVERIFY(!QFileInfo::exists(cache().directory()));
    }

    // Every row but the last must leave the path unused and untouched. The last differs because
    // the folder is the user's own and only its mode is too open, which the cache can correct.
    void foreignFolderIsNotUsed_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("usable");

        QTest::addRow("symbolic link") << "link" << false;
        QTest::addRow("a file, not a folder") << "file" << false;
        QTest::addRow("another user's folder") << "owner" << false;
        QTest::addRow("writable by the group") << "writable" << false;
        QTest::addRow("readable by others is made private") << "readable" << true;
    }

    void foreignFolderIsNotUsed()
    {
        QFETCH(QString, setup);
        QFETCH(bool, usable);
        const QString path = cache().directory();
        const ProgramItemPtr item = clip();
        const QString key = cache().keyFor(*item);

        // What the cache would find, and could delete, if it used the path.
        QTemporaryDir elsewhere;
        // Where the planted files really are: behind the link they sit in the other directory,
        // otherwise in the cache path itself.
        const QString target = setup == "link" ? elsewhere.path() : path;
        if (setup == "link")
            QVERIFY(QFile::link(elsewhere.path(), path));
        else if (setup == "file")
            QVERIFY(writeFile(path, "planted"));
        else
            QVERIFY(makePrivateFolder(path));
        if (setup != "file") {
            QVERIFY(writeFile(target + u'/' + key, "planted"));
            QVERIFY(writeFile(target + "/stray", "planted"));
        }
        if (setup == "owner") {
            // Only root may give a folder away, so this row is skipped for other users and the
            // case goes unchecked there.
            if (::geteuid() != 0)
                QSKIP("changing a folder's owner needs root");
            QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        } else if (setup == "writable") {
            // Set with chmod after creation because mkdir would let the umask remove the group
            // bits.
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0770), 0);
        } else if (setup == "readable") {
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0755), 0);
        }

        QCOMPARE(cache().isDirectoryUsable(), usable);
        if (usable) {
            // Asking whether the folder is usable also tightens it from 0755 to 0700, and the copy
            // already inside is then accepted.
            QCOMPARE(modeOf(path), mode_t(0700));
            QCOMPARE(cached(item), target + u'/' + key);
            return;
        }

        QCOMPARE(cached(item), std::nullopt);
        const MediaDownloadPtr download = warm(item);
        QVERIFY(download->isFinished()); // nothing to wait for: no download started
        // An empty program would delete both planted files if the cache worked in this folder, so
        // their survival below shows that it did not.
        QCoro::waitFor(cache().prune({}));
        if (setup == "file") {
            QCOMPARE(readFile(path), QByteArray("planted"));
        } else {
            QCOMPARE(
                QDir(target).entryList(QDir::Files, QDir::Name), QStringList({ key, "stray" }));
            QCOMPARE(readFile(target + u'/' + key), QByteArray("planted"));
        }
        QVERIFY(requestsFor(clipPath).isEmpty());
    }

    void discardRemovesOnlyTheCopyThatWasFound_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("removed");

        QTest::addRow("the copy found") << "" << true;
        QTest::addRow("replaced by a newer copy since") << "replaced" << false;
        QTest::addRow("a download of it in flight") << "downloading" << false;
        QTest::addRow("another item's file") << "other item" << false;
        QTest::addRow("a symbolic link in its place") << "link" << false;
    }

    // A copy that would not play is discarded; nothing else is, whatever
    // happened to the folder between the lookup and the failure.
    void discardRemovesOnlyTheCopyThatWasFound()
    {
        QFETCH(QString, change);
        QFETCH(bool, removed);
        const ProgramItemPtr item = clip();
        const QString path = keyPath(item);
        QVERIFY(makePrivateFolder(cache().directory()));
        QVERIFY(writeFile(path, "<html>not a video</html>"));
        // The lookup records device and inode along with the path, and discard has to match them,
        // not just the name.
        std::optional<CachedFile> found = cachedFile(item);
        QVERIFY(found);
        QTemporaryDir elsewhere;
        const QString outside = elsewhere.filePath(QStringLiteral("outside.mp4"));
        QVERIFY(writeFile(outside, "outside"));

        MediaDownloadPtr download;
        if (change == "replaced") {
            QVERIFY(writeFile(path + ".new", "newer"));
            // Both files exist at the moment of the rename, so the new copy is certain to have a
            // different inode. The path is the same as before, and only the identity tells them
            // apart.
            QCOMPARE(::rename(QFile::encodeName(path + ".new").constData(),
                         QFile::encodeName(path).constData()),
                0);
        } else if (change == "downloading") {
            // The download started while there was no copy; its rename brings the new one.
            QVERIFY(QFile::remove(path));
            QVERIFY(script({ { "path", clipPath.toStdString() }, { "delayMs", 300 } }));
            download = warm(item);
            QVERIFY(!download->isFinished());
            QVERIFY(writeFile(path, "<html>not a video</html>"));
            // Looked up again so that the identity does match. What must prevent the removal in
            // this row is the running download alone.
            found = cachedFile(item);
        } else if (change == "other item") {
            const ProgramItemPtr other = clip(QStringLiteral("other"));
            QVERIFY(writeFile(keyPath(other), "other"));
            found = cachedFile(other);
        } else if (change == "link") {
            QVERIFY(QFile::remove(path));
            QVERIFY(QFile::link(outside, path));
            // Records the link's own identity, so device and inode match here too. The refusal has
            // to come from the entry being a link.
            found = identify(path);
        }

        const QString target = found->path;
        cache().discard(*item, *found);
        // An existence check follows links, so the link itself is tested as well; a link still in
        // place counts as not removed.
        QCOMPARE(!QFileInfo(target).isSymLink() && !QFileInfo::exists(target), removed);
        QCOMPARE(readFile(outside), QByteArray("outside"));
        if (download) {
            QVERIFY(settle(download));
            QCOMPARE(readFile(path), clipBytes);
        }
    }

    // A body that never ends, and one that trickles, each end without a file
    // rather than filling the disk or holding their key for ever.
    void boundlessBodiesAreGivenUp_data()
    {
        QTest::addColumn<QByteArray>("piece");
        QTest::addColumn<int>("minutes"); // how far the clock moves once the body has begun

        QTest::addRow("endless body stops at the file cap") << QByteArray(64 * 1024, 'v') << 0;
        QTest::addRow("a trickle is slower than the floor rate") << QByteArray("v") << 3;
    }

    void boundlessBodiesAreGivenUp()
    {
        QFETCH(QByteArray, piece);
        QFETCH(int, minutes);
        EndlessServer server("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n"
                             "Connection: close\r\n\r\n",
            piece);
        QTemporaryDir folder;
        HttpClient http(QSslConfiguration::defaultConfiguration());
        MediaCache own(folder.filePath(QStringLiteral("krova_media")),
            TrustConfig(service->origin(), {}), http, paceClock(),
            CacheLimits { .fileBytes = 2 * 1024 * 1024 });
        const ProgramItemPtr item = makeItem(server.url(QStringLiteral("/v.mp4")));
        const QString part = own.directory() + u'/' + own.keyFor(*item) + ".part";

        const MediaDownloadPtr download = own.warm(item, {});
        QTRY_VERIFY(QFileInfo(part).size() > 0);
        paceClock().advance(std::chrono::minutes(minutes));

        QVERIFY(settle(download));
        QCOMPARE(server.requests, 1);
        QTRY_COMPARE(server.closed, 1); // the transfer ended, not only the file
        QVERIFY(QDir(own.directory()).isEmpty());
    }

    void freeSpaceFloor_data()
    {
        QTest::addColumn<qint64>("spare"); // above the floor before the download
        QTest::addColumn<bool>("fillsUp"); // an endless body, and another writer takes the rest
        QTest::addColumn<int>("requests");
        QTest::addColumn<bool>("stored");

        const qint64 clip = 700 * 1024;
        QTest::addRow("room enough") << clip + 1 << false << 1 << true;
        QTest::addRow("below the floor: nothing is asked") << qint64(-1) << false << 0 << false;
        QTest::addRow("the declared length would cross it") << clip - 1 << false << 1 << false;
        QTest::addRow("the disk fills up meanwhile") << clip * 4 << true << 1 << false;
    }

    // Below the floor nothing new is cached; the video then plays from the network.
    void freeSpaceFloor()
    {
        QFETCH(qint64, spare);
        QFETCH(bool, fillsUp);
        QFETCH(int, requests);
        QFETCH(bool, stored);
        // A 100 GiB disk: its floor is 5 GiB, above the 1 GiB minimum.
        const qint64 total = qint64(100) << 30;
        const qint64 floor = total / 20;
        EndlessServer endless(
            "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n\r\n", QByteArray(64 * 1024, 'v'));
        const ProgramItemPtr item
            = fillsUp ? makeItem(endless.url(QStringLiteral("/v.mp4"))) : clip();
        QTemporaryDir folder;
        const QString directory = folder.filePath(QStringLiteral("krova_media"));
        const QString part = directory + u'/' + cache().keyFor(*item) + ".part";
        QStringList asked;
        const auto probe = [&](const QString &path) -> std::optional<DiskSpace> {
            asked.append(path);
            const bool full = fillsUp && QFileInfo(part).size() > 0;
            return DiskSpace { total, full ? floor - 1 : floor + spare };
        };
        MediaCache own(directory, TrustConfig(service->origin(), {}), *theHttpClient(), paceClock(),
            CacheLimits { .space = probe });
        // Whatever stops caching says so; nothing is said while there is room.
        const QRegularExpression floorLine(QStringLiteral("^Videos play from the network"));
        if (stored)
            QTest::failOnWarning(floorLine);
        else
            QTest::ignoreMessage(QtWarningMsg, floorLine);

        QVERIFY(settle(own.warm(item, authorization())));
        QCOMPARE(fillsUp ? endless.requests : int(requestsFor(clipPath).size()), requests);
        QCOMPARE(QFileInfo::exists(directory + u'/' + own.keyFor(*item)), stored);
        QVERIFY(!QFileInfo::exists(part));
        QVERIFY(!asked.isEmpty());
        QCOMPARE(asked.first(), directory);
    }

    // Every showing of a video asks again while the disk stays full: one line
    // an hour, whatever the cache cannot tell or finds short.
    void floorLineOnceAnHour()
    {
        static QStringList lines;
        lines.clear();
        const QtMessageHandler before = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext &, const QString &text) {
                if (type == QtWarningMsg && text.startsWith(QLatin1String("Videos play from")))
                    lines.append(text);
            });
        const auto restore = qScopeGuard([before] { qInstallMessageHandler(before); });
        bool known = true;
        const auto probe = [&known](const QString &) -> std::optional<DiskSpace> {
            if (!known)
                return std::nullopt;
            return DiskSpace { qint64(8) << 30, qint64(512) << 20 };
        };
        QTemporaryDir folder;
        MediaCache own(folder.filePath(QStringLiteral("krova_media")),
            TrustConfig(service->origin(), {}), *theHttpClient(), paceClock(),
            CacheLimits { .space = probe });
        const auto warmOnce = [&] { return settle(own.warm(clip(), authorization())); };

        QVERIFY(warmOnce());
        QCOMPARE(lines,
            QStringList { "Videos play from the network: the media cache keeps 1024 MiB of its "
                          "filesystem free, and 512 MiB are." });
        paceClock().advance(59min);
        QVERIFY(warmOnce());
        QCOMPARE(lines.size(), 1);
        paceClock().advance(1min);
        known = false;
        QVERIFY(warmOnce());
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.last().contains(QLatin1String("cannot tell")));
        QCOMPARE(requestsFor(clipPath).size(), 0);
    }

    // The service request count includes the first hop, so 2 means the redirect was followed and 1
    // means it was refused. On another origin the header is dropped, so public media still arrives
    // while protected media does not.
    void redirects_data()
    {
        QTest::addColumn<QString>("target"); // {self}: the service's origin, {other}: same
                                             // service under another name, {plain}: http
        QTest::addColumn<QByteArray>("stored"); // empty: nothing cached
        QTest::addColumn<int>("serviceRequests");
        QTest::addColumn<bool>("authorizedAfterRedirect");

        QTest::addRow("same origin keeps the header")
            << "{self}/media/clip.mp4" << QByteArray("clip") << 2 << true;
        QTest::addRow("another origin does not get it")
            << "{other}/public/clip.mp4" << QByteArray("public bytes") << 2 << false;
        QTest::addRow("another origin, protected media")
            << "{other}/media/clip.mp4" << QByteArray() << 2 << false;
        QTest::addRow("https to http is refused") << "{plain}/v.mp4" << QByteArray() << 1 << false;
        QTest::addRow("a scheme other than http is refused")
            << "ftp://127.0.0.1/v.mp4" << QByteArray() << 1 << false;
    }

    void redirects()
    {
        QFETCH(QString, target);
        QFETCH(QByteArray, stored);
        QFETCH(int, serviceRequests);
        QFETCH(bool, authorizedAfterRedirect);

        // Would give a complete, storable answer, so an empty cache together with its count of
        // zero shows that the redirect was refused and not merely failed.
        RawServer plain("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        const QString other = QStringLiteral("https://127.0.0.1:%1").arg(service->port());
        // Makes sure the two names count as different origins although both reach the same
        // service; otherwise the rows about another origin would prove nothing.
        QVERIFY(!other.startsWith(service->origin()));
        target.replace("{self}", service->origin())
            .replace("{other}", other)
            .replace("{plain}", plain.url({}));
        QVERIFY(script({ { "path", "/media/hop.mp4" }, { "redirect", target.toStdString() } }));
        QVERIFY(script(
            { { "path", "/public/clip.mp4" }, { "status", 200 }, { "body", "public bytes" } }));
        const ProgramItemPtr item = makeItem(service->origin() + "/media/hop.mp4");

        QVERIFY(settle(warm(item)));

        const Json requests = service->requests();
        QCOMPARE(int(requests.size()), serviceRequests);
        QVERIFY(header(requests[0], "Authorization").has_value());
        // A second request is logged only if the redirect was followed, so its headers are read
        // only then.
        if (serviceRequests > 1)
            QCOMPARE(header(requests[1], "Authorization").has_value(), authorizedAfterRedirect);
        QCOMPARE(plain.requests, 0);
        if (stored.isEmpty()) {
            QCOMPARE(cached(item), std::nullopt);
        } else {
            QCOMPARE(cached(item), keyPath(item));
            const QByteArray bytes = readFile(keyPath(item));
            // The word clip in a row stands for the full generated clip; other values are compared
            // literally.
            QVERIFY(stored == "clip" ? bytes == clipBytes : bytes == stored);
        }
    }
};

// Supplies a main function with a core application and no GUI, which gives the sockets and
// coroutines their event loop without needing a display.
QTEST_GUILESS_MAIN(TestMediaCache)
#include "tst_media_cache.moc"
