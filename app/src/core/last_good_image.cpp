#include "last_good_image.h"

#include "disk_queue.h"
#include "errors.h"
#include "media_cache.h"
#include "picture_decoder.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <map>
#include <optional>
#include <qcoro/qcorofuture.h>

namespace krova {

namespace {

// One fetch, shared with the stand-in that may show meanwhile.
struct Load
{
    bool running = true;
    bool copyShown = false;
};

struct Decoded
{
    QImage image;
    // Tells a changed body from the copy already written.
    QByteArray digest;
};

Decoded decodeWithDigest(const QByteArray &bytes)
{
    QImage image = decodePicture(bytes, MediaSource::maxPictureSide);
    QByteArray digest;
    if (!image.isNull())
        digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    return Decoded { std::move(image), std::move(digest) };
}

QCoro::Task<Decoded> decodeOffThread(QByteArray bytes)
{
    // A full-screen picture takes tens of milliseconds to decode: off the UI
    // thread, so that a fade or a video on screen does not stutter meanwhile.
    co_return co_await QtConcurrent::run(decodeWithDigest, bytes);
}

// Hands `standIn` the decoded last good copy unless the fetch has ended, or
// its owner (when it has one) gone, first.
QCoro::Task<> standInCopy(std::shared_ptr<Load> load, MediaCache *cache, ProgramItemPtr item,
    bool owned, QPointer<QObject> owner, MediaSource::StandIn standIn)
{
    if (!load->running)
        co_return;
    const std::optional<QByteArray> copy = cache->lastImage(*item);
    if (!copy)
        co_return;
    Decoded decoded = co_await decodeOffThread(*copy);
    // The fetch may have answered meanwhile: its picture wins.
    if ((owned && !owner) || !load->running || decoded.image.isNull())
        co_return;
    load->copyShown = true;
    standIn(Picture { *copy, std::move(decoded.image) });
}

} // namespace

// What was written per key, and the newest bytes waiting for their turn.
struct LastGoodImage::Copies
{
    struct Key
    {
        QByteArray writtenDigest;
        std::optional<SteadyInstant> writtenAt;
        ProgramItemPtr item;
        std::optional<QByteArray> waiting;
        QByteArray waitingDigest;
        std::unique_ptr<Timer> turn;
    };

    static constexpr std::size_t maxKeys = 256;

    MediaCache *cache;
    Scheduler *scheduler;
    DiskQueue *disk;
    std::map<QString, Key> keys;

    void keep(const ProgramItemPtr &item, const QByteArray &bytes, const QByteArray &digest)
    {
        const QString name = cache->keyFor(*item);
        // Items come and go for months: what nothing waits on may be
        // forgotten, which costs at most a comparison with the file on disk.
        if (keys.size() >= maxKeys && !keys.contains(name))
            std::erase_if(keys, [](const auto &entry) { return !entry.second.waiting; });
        Key &key = keys[name];
        if (digest == key.writtenDigest) {
            // Back to the bytes on disk: nothing newer is waiting any more.
            key.waiting.reset();
            key.turn.reset();
            // The copy may have been pruned meanwhile; the job writes only then.
            post(cache->imageKeeper(*item, bytes));
            return;
        }
        const SteadyInstant now = scheduler ? scheduler->steadyNow() : SteadyInstant {};
        if (!scheduler || !key.writtenAt || now - *key.writtenAt >= copyInterval) {
            write(key, item, bytes, digest, now);
            return;
        }
        key.item = item;
        key.waiting = bytes;
        key.waitingDigest = digest;
        if (!key.turn) {
            const auto wait
                = std::chrono::ceil<std::chrono::milliseconds>(*key.writtenAt + copyInterval - now);
            key.turn = scheduler->singleShot(wait, [this, name] { writeWaiting(name); });
        }
    }

    void writeWaiting(const QString &name)
    {
        const auto found = keys.find(name);
        if (found == keys.end())
            return;
        Key &key = found->second;
        key.turn.reset();
        if (!key.waiting)
            return;
        const QByteArray bytes = *std::exchange(key.waiting, std::nullopt);
        write(key, std::exchange(key.item, nullptr), bytes, key.waitingDigest,
            scheduler ? scheduler->steadyNow() : SteadyInstant {});
    }

    void write(Key &key, const ProgramItemPtr &item, const QByteArray &bytes,
        const QByteArray &digest, SteadyInstant now)
    {
        key.writtenDigest = digest;
        key.writtenAt = now;
        post(cache->imageKeeper(*item, bytes));
    }

    void post(std::function<void()> job)
    {
        // A slow card must stall neither the screen nor the watchdog.
        if (disk)
            disk->post(std::move(job));
        else
            job();
    }

    // Before the player goes, the newest bytes still waiting are written.
    void writeAllWaiting()
    {
        for (auto &[name, key] : keys)
            writeWaiting(name);
    }
};

LastGoodImage::LastGoodImage(MediaCache *mediaCache, Scheduler *clock, DiskQueue *disk)
    : cache(mediaCache)
    , scheduler(clock)
    , copies(
          mediaCache ? std::make_shared<Copies>(Copies { mediaCache, clock, disk, {} }) : nullptr)
{ }

LastGoodImage::~LastGoodImage()
{
    if (copies)
        copies->writeAllWaiting();
}

QCoro::Task<PictureFetch> LastGoodImage::fetch(
    ProgramItemPtr item, Fetch fetchBody, QObject *owner, MediaSource::StandIn standIn)
{
    using Outcome = PictureFetch::Outcome;
    const QPointer<QObject> alive(owner);
    const bool owned = owner != nullptr;
    const auto load = std::make_shared<Load>();
    // Copies: the fetch may outlive this object.
    MediaCache *const store = cache;
    const std::weak_ptr<Copies> written = copies;
    std::unique_ptr<Timer> copyTimer;
    if (standIn && store && scheduler) {
        copyTimer = scheduler->singleShot(
            MediaSource::unansweredWait, [load, store, item, owned, alive, standIn] {
                standInCopy(load, store, item, owned, alive, standIn);
            });
    }
    std::optional<QByteArray> body;
    // Without the service or the network, the last good copy is shown.
    bool copyStandsIn = false;
    try {
        body = co_await fetchBody(owner);
    } catch (const NetworkError &) {
        copyStandsIn = true;
    } catch (const MediaStatusError &error) {
        copyStandsIn = error.status() >= 500;
    } catch (...) {
        // Every other failure counts alike here, a rejected token too: views never unpair.
    }
    copyTimer.reset();
    if (owned && !alive) {
        load->running = false;
        co_return PictureFetch {};
    }
    if (body) {
        Decoded decoded = co_await decodeOffThread(*body);
        if (owned && !alive) {
            load->running = false;
            co_return PictureFetch {};
        }
        if (!decoded.image.isNull()) {
            load->running = false;
            if (const std::shared_ptr<Copies> keeper = written.lock())
                keeper->keep(item, *body, decoded.digest);
            co_return PictureFetch { Outcome::Show,
                Picture { std::move(*body), std::move(decoded.image) } };
        }
        // A body that does not decode (a captive portal's page, a damaged
        // file) is never shown as black: the copy stands in, or the item failed.
        copyStandsIn = true;
    }
    load->running = false;
    if (!copyStandsIn)
        co_return PictureFetch {};
    if (load->copyShown)
        co_return PictureFetch { Outcome::KeepShown, {} };
    std::optional<QByteArray> copy = store ? store->lastImage(*item) : std::nullopt;
    if (!copy)
        co_return PictureFetch {};
    Decoded decoded = co_await decodeOffThread(*copy);
    if ((owned && !alive) || decoded.image.isNull())
        co_return PictureFetch {};
    co_return PictureFetch { Outcome::Show,
        Picture { std::move(*copy), std::move(decoded.image) } };
}

} // namespace krova
