#include "disk_queue.h"
#include "errors.h"
#include "http_client.h"
#include "last_good_image.h"
#include "media_cache.h"
#include "private_storage.h"
#include "support/manual_scheduler.h"
#include "support/pictures.h"

#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <exception>
#include <nlohmann/json.hpp>
#include <qcoro/qcorosignal.h>

using namespace krova;
using namespace krova::test;
using namespace std::chrono_literals;

namespace {

constexpr QRgb red = 0xff0000;
constexpr QRgb green = 0x00ff00;
constexpr QRgb blue = 0x0000ff;
constexpr QRgb cyan = 0x00ffff;
using Outcome = PictureFetch::Outcome;

// One image fetch, answered when the test says so; it fails, as the real
// client's does, when its owner goes.
class Body : public QObject
{
    Q_OBJECT
public:
    // The callable captures this, so a Body must live until the fetch started with it has ended.
    LastGoodImage::Fetch fetch()
    {
        return [this](QObject *owner) { return run(owner); };
    }
    void answer(QByteArray bytes)
    {
        // Stored before finish(), because its signal can resume run(), which reads body straight
        // away.
        body = std::move(bytes);
        finish();
    }
    // Takes the exception by its own type, so that run() rethrows exactly that type; passed as a
    // base class it would be sliced, and handlers could not tell a network error from a rejected
    // token.
    template <typename Exception> void fail(Exception error)
    {
        failure = std::make_exception_ptr(std::move(error));
        finish();
    }

    int requests = 0;

signals:
    void finished();

private:
    // Runs until its first co_await inside the call, then sleeps until finished(). The connection
    // below has this Body as its context, so it goes with the Body if the owner outlives it.
    QCoro::Task<QByteArray> run(QObject *owner)
    {
        ++requests;
        if (owner)
            connect(
                owner, &QObject::destroyed, this, [this] { fail(NetworkError("the owner went")); });
        // An answer given before the fetch began has already emitted its signal; waiting for it
        // then would never end.
        if (!done)
            co_await qCoro(this, &Body::finished);
        if (failure)
            std::rethrow_exception(failure);
        co_return body;
    }
    void finish()
    {
        // The first answer or failure ends the wait. An owner that goes after an answer still
        // calls fail(), but wakes nobody a second time.
        if (done)
            return;
        done = true;
        emit finished();
    }

    bool done = false;
    QByteArray body;
    std::exception_ptr failure;
};

ProgramItemPtr pictureItem()
{
    const nlohmann::json json = { { "id", "item" }, { "mediaId", "media" }, { "type", "IMAGE" },
        { "src", "/media/picture.png" } };
    return ProgramItem::fromJson(json);
}

// A media cache in a folder of its own, the clock, and the rule over them.
struct Rig
{
    QTemporaryDir folder;
    HttpClient http { QSslConfiguration::defaultConfiguration() };
    TrustConfig trust { QStringLiteral("https://service.invalid"), {} };
    ManualScheduler clock;
    MediaCache cache { folder.filePath(QStringLiteral("krova_media")), trust, http, clock };
    // Held back until the test runs it: nothing the view waits for is on it.
    DiskQueue disk { DiskQueue::Mode::Manual };
    LastGoodImage lastGood { &cache, &clock, &disk };
    ProgramItemPtr item = pictureItem();
    std::optional<PictureFetch> outcome;
    QList<Picture> standIns;

    static QCoro::Task<> runInto(QCoro::Task<PictureFetch> fetch, std::optional<PictureFetch> &into)
    {
        into = co_await std::move(fetch);
    }
    void start(Body &body, QObject *owner = nullptr, bool withStandIn = false)
    {
        outcome.reset();
        MediaSource::StandIn standIn;
        if (withStandIn)
            standIn = [this](Picture copy) { standIns << std::move(copy); };
        runInto(lastGood.fetch(item, body.fetch(), owner, standIn), outcome);
    }
    // Fetches one good picture, which becomes the last good copy.
    bool keepGood(QRgb colour)
    {
        Body body;
        start(body);
        body.answer(solidPng({ 8, 6 }, colour));
        const bool shown = QTest::qWaitFor([this] { return outcome.has_value(); })
            && outcome->outcome == Outcome::Show;
        disk.runPending();
        return shown && cache.lastImage(*item) == solidPng({ 8, 6 }, colour);
    }
    // The inode of the copy on disk: every write replaces the file.
    [[nodiscard]] quint64 copyInode() const
    {
        const std::optional<FileIdentity> file = regularFileAt(
            cache.directory() + u'/' + MediaCache::imageKeyFor(cache.keyFor(*item)));
        return file ? file->inode : 0;
    }
};

QRgb colourOf(const Picture &picture)
{
    // pixel() sets the alpha bits, so red comes back as 0xffff0000 and is masked to 0xff0000. A
    // null image gives 0, which matches neither test colour.
    return picture.image.isNull() ? 0 : picture.image.pixel(0, 0) & 0xffffff;
}

} // namespace

Q_DECLARE_METATYPE(krova::PictureFetch::Outcome)

class TestMediaSource : public QObject
{
    Q_OBJECT

private slots:
    // With the service or the network down the last good copy is shown; any
    // other failure is the item's.
    void failedFetchFallsBackToTheLastGoodCopy_data()
    {
        QTest::addColumn<QString>("failure");
        // Serves twice: whether a good copy is stored before the fetch, and whether one must be
        // there after it.
        QTest::addColumn<bool>("copyKept");
        QTest::addColumn<bool>("fallsBack");
        QTest::addRow("network error") << "network" << true << true;
        QTest::addRow("service error") << "503" << true << true;
        QTest::addRow("service error, no copy") << "503" << false << false;
        QTest::addRow("not found") << "404" << true << false;
        QTest::addRow("token rejected") << "401" << true << false;
        QTest::addRow("answer not understood") << "other" << true << false;
    }
    void failedFetchFallsBackToTheLastGoodCopy()
    {
        QFETCH(QString, failure);
        QFETCH(bool, copyKept);
        QFETCH(bool, fallsBack);
        Rig rig;
        if (copyKept)
            QVERIFY(rig.keepGood(red));
        Body body;
        rig.start(body);
        // "503" and "404" both become a MediaStatusError, so only the status number can decide
        // between falling back and failing.
        if (failure == "network")
            body.fail(NetworkError("unreachable"));
        else if (failure == "401")
            body.fail(UnauthorizedException());
        else if (failure == "other")
            body.fail(KrovaException("not a body"));
        else
            body.fail(MediaStatusError(failure.toInt()));
        QTRY_VERIFY(rig.outcome);
        if (fallsBack) {
            QCOMPARE(rig.outcome->outcome, Outcome::Show);
            QCOMPARE(colourOf(rig.outcome->picture), red);
        } else {
            QCOMPARE(rig.outcome->outcome, Outcome::Failed);
        }
        // A failure keeps the copy.
        QCOMPARE(bool(rig.cache.lastImage(*rig.item)), copyKept);
    }

    // Only a body that decodes replaces the last good copy. One that does not
    // (a captive portal's page) is never shown as a black picture: the copy
    // stands in, or the item fails.
    void undecodableBodyShowsTheCopyOrFails_data()
    {
        QTest::addColumn<bool>("copyKept");
        QTest::addRow("copy kept") << true;
        QTest::addRow("no copy") << false;
    }
    void undecodableBodyShowsTheCopyOrFails()
    {
        QFETCH(bool, copyKept);
        Rig rig;
        if (copyKept)
            QVERIFY(rig.keepGood(red));
        Body body;
        rig.start(body);
        body.answer("<html>sign in to the hotel wifi</html>");
        QTRY_VERIFY(rig.outcome);
        rig.disk.runPending();
        if (copyKept) {
            QCOMPARE(rig.outcome->outcome, Outcome::Show);
            QCOMPARE(colourOf(rig.outcome->picture), red);
            QCOMPARE(rig.cache.lastImage(*rig.item), std::optional(solidPng({ 8, 6 }, red)));
        } else {
            QCOMPARE(rig.outcome->outcome, Outcome::Failed);
            QVERIFY(!rig.cache.lastImage(*rig.item));
        }
        rig.clock.advance(LastGoodImage::copyInterval);
        QVERIFY(rig.keepGood(green));
    }

    // Copies are written on the disk queue, which nothing waits for; the same
    // bytes again are not rewritten; a changed copy of one key is written at
    // most once per copyInterval, the newest bytes winning, and what a
    // restart reads back is the newest whole picture.
    void copiesAreWrittenOffTheUiThreadRarely()
    {
        Rig rig;
        Body first;
        rig.start(first);
        first.answer(solidPng({ 8, 6 }, red));
        // The picture shows while its copy still waits for the disk.
        QTRY_VERIFY(rig.outcome);
        QCOMPARE(rig.outcome->outcome, Outcome::Show);
        QVERIFY(!rig.cache.lastImage(*rig.item));
        QCOMPARE(rig.disk.runPending(), 1);
        QCOMPARE(rig.cache.lastImage(*rig.item), std::optional(solidPng({ 8, 6 }, red)));
        const quint64 written = rig.copyInode();
        QVERIFY(written != 0);

        // Unchanged: not rewritten.
        rig.clock.advance(LastGoodImage::copyInterval);
        QVERIFY(rig.keepGood(red));
        QCOMPARE(rig.copyInode(), written);

        // Changed a whole interval after the last write: written at once.
        QVERIFY(rig.keepGood(green));
        QVERIFY(rig.copyInode() != written);
        // Changed twice within the interval: neither is written before it ends.
        QVERIFY(!rig.keepGood(blue));
        QVERIFY(!rig.keepGood(cyan));
        QCOMPARE(rig.cache.lastImage(*rig.item), std::optional(solidPng({ 8, 6 }, green)));
        rig.clock.advance(LastGoodImage::copyInterval - 1ms);
        QCOMPARE(rig.disk.runPending(), 0);
        rig.clock.advance(1ms);
        QCOMPARE(rig.disk.runPending(), 1);
        QCOMPARE(rig.cache.lastImage(*rig.item), std::optional(solidPng({ 8, 6 }, cyan)));

        // Bytes still waiting when the player goes are written on its way out.
        {
            DiskQueue disk { DiskQueue::Mode::Manual };
            {
                LastGoodImage lastGood { &rig.cache, &rig.clock, &disk };
                for (const QRgb colour : { blue, red }) {
                    Body body;
                    std::optional<PictureFetch> outcome;
                    Rig::runInto(lastGood.fetch(rig.item, body.fetch(), nullptr, {}), outcome);
                    body.answer(solidPng({ 8, 6 }, colour));
                    QTRY_VERIFY(outcome);
                }
                QCOMPARE(disk.runPending(), 1);
            }
            QCOMPARE(disk.runPending(), 1);
        }
        // What a restart reads back.
        MediaCache again(rig.cache.directory(), rig.trust, rig.http, rig.clock);
        QCOMPARE(again.lastImage(*rig.item), std::optional(solidPng({ 8, 6 }, red)));
    }

    // A fetch unanswered for unansweredWait shows the copy meanwhile; what the
    // fetch then brings decides whether it stays.
    void unansweredFetchShowsTheCopyMeanwhile_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<Outcome>("outcome");
        // Compared only in rows that end in Show; the others carry 0.
        QTest::addColumn<QRgb>("shown");
        QTest::addRow("a new picture replaces it") << "green" << Outcome::Show << green;
        QTest::addRow("the network fails: it stays") << "network" << Outcome::KeepShown << 0u;
        QTest::addRow("a body that does not decode: it stays")
            << "garbage" << Outcome::KeepShown << 0u;
        QTest::addRow("not found: the item fails") << "404" << Outcome::Failed << 0u;
    }
    void unansweredFetchShowsTheCopyMeanwhile()
    {
        QFETCH(QString, answer);
        QFETCH(Outcome, outcome);
        QFETCH(QRgb, shown);
        Rig rig;
        QVERIFY(rig.keepGood(red));
        Body body;
        rig.start(body, nullptr, true);
        // One millisecond short of the limit nothing may appear; the next step lands on it
        // exactly.
        rig.clock.advance(MediaSource::unansweredWait - 1ms);
        QVERIFY(rig.standIns.isEmpty());
        rig.clock.advance(1ms);
        QTRY_COMPARE(rig.standIns.size(), 1);
        QCOMPARE(colourOf(rig.standIns.first()), red);
        // Showing the copy does not end the fetch, which is still waiting for its answer.
        QVERIFY(!rig.outcome);

        if (answer == "green")
            body.answer(solidPng({ 8, 6 }, green));
        else if (answer == "garbage")
            body.answer("garbage");
        else if (answer == "network")
            body.fail(NetworkError("unreachable"));
        else
            body.fail(MediaStatusError(404));
        QTRY_VERIFY(rig.outcome);
        QCOMPARE(rig.outcome->outcome, outcome);
        if (outcome == Outcome::Show)
            QCOMPARE(colourOf(rig.outcome->picture), shown);
        QCOMPARE(rig.standIns.size(), 1);
    }

    // A fetch that answers in time, or one that asked for no stand-in (a
    // refresh, with a picture on show), never shows the copy.
    void noStandInWhenNotWanted_data()
    {
        QTest::addColumn<bool>("withStandIn");
        QTest::addColumn<bool>("answerFirst");
        QTest::addRow("answered in time") << true << true;
        QTest::addRow("no stand-in asked for") << false << false;
    }
    void noStandInWhenNotWanted()
    {
        QFETCH(bool, withStandIn);
        QFETCH(bool, answerFirst);
        Rig rig;
        QVERIFY(rig.keepGood(red));
        // The new picture's copy is then due at once and leaves no timer behind.
        rig.clock.advance(LastGoodImage::copyInterval);
        Body body;
        rig.start(body, nullptr, withStandIn);
        QCOMPARE(rig.clock.activeTimers(), withStandIn ? 1 : 0);
        if (answerFirst) {
            rig.clock.advance(MediaSource::unansweredWait - 1ms);
            body.answer(solidPng({ 8, 6 }, green));
            QTRY_VERIFY(rig.outcome);
        }
        // The timer that would show the copy is gone with the answer.
        QCOMPARE(rig.clock.activeTimers(), 0);
        rig.clock.advance(MediaSource::unansweredWait);
        if (!answerFirst) {
            body.answer(solidPng({ 8, 6 }, green));
            QTRY_VERIFY(rig.outcome);
        }
        QVERIFY(rig.standIns.isEmpty());
        QCOMPARE(colourOf(rig.outcome->picture), green);
    }

    // A fetch whose view went ends failed, keeps nothing and shows nothing.
    void fetchEndsWithItsOwner()
    {
        Rig rig;
        QVERIFY(rig.keepGood(red));
        Body body;
        auto owner = std::make_unique<QObject>();
        rig.start(body, owner.get(), true);
        // Destroying the owner makes Body fail with a NetworkError, which elsewhere falls back to
        // the copy. Here the outcome must be Failed although a red copy is there.
        owner.reset();
        QTRY_VERIFY(rig.outcome);
        QCOMPARE(rig.outcome->outcome, Outcome::Failed);
        QCOMPARE(rig.clock.activeTimers(), 0);
        rig.clock.advance(MediaSource::unansweredWait);
        QVERIFY(rig.standIns.isEmpty());
        QCOMPARE(rig.cache.lastImage(*rig.item), std::optional(solidPng({ 8, 6 }, red)));
    }

    // Pictures beyond what a GPU safely takes are decoded scaled down.
    void largePicturesAreScaledDown()
    {
        Rig rig;
        Body body;
        rig.start(body);
        // Twice the limit in width, so the decoded width has to be halved.
        body.answer(solidPng({ MediaSource::maxPictureSide * 2, 10 }, green));
        // Encoding aside, a picture this wide may take longer to decode than the default five
        // seconds of QTRY_VERIFY.
        QTRY_VERIFY_WITH_TIMEOUT(rig.outcome, 20'000);
        QCOMPARE(rig.outcome->picture.image.width(), MediaSource::maxPictureSide);
    }
};

QTEST_GUILESS_MAIN(TestMediaSource)
#include "tst_media_source.moc"
