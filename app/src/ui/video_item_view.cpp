#include "video_item_view.h"

#include "media_cache.h"
#include "mpv_video_item.h"

#include <QGuiApplication>

namespace krova {

namespace {

using namespace std::chrono_literals;

// Long enough for a slow start over the network (mpv gives up on a silent
// source after its own network timeout, 10 s); short enough that a video that
// will never show leaves the screen by itself.
constexpr auto firstPictureWait = 20s;
// A picture that stands still this long while playing is taken as stuck.
constexpr auto frozenPictureWait = 8s;

} // namespace

VideoItemView::VideoItemView(QQuickItem *parent)
    : ItemView(parent)
{ }

VideoItemView::~VideoItemView()
{
    QObject::disconnect(_endedSub);
    QObject::disconnect(_errorSub);
    _player.reset();
}

void VideoItemView::start()
{
    _player = std::make_unique<MpvVideoItem>();
    _player->setParentItem(this);
    _player->setSize(size());
    _player->setVolume(0);
    _player->setLooping(false);
    if (context().trust)
        _player->setTlsCaFile(context().trust->caBundleFile());
    if (context().proxies)
        _player->setProxies(*context().proxies);

    // Copies, so that a report needs nothing of the view.
    const QPointer<PlayerController> controller = context().controller;
    const qint64 epoch = context().epoch;
    _endedSub = connect(
        _player.get(), &MpvVideoItem::completedChanged, this, [controller, epoch](bool completed) {
            if (completed && controller)
                controller->onVideoEnded(epoch);
        });
    _errorSub = connect(_player.get(), &MpvVideoItem::errorOccurred, this,
        [controller, epoch] { reportError(controller, epoch); });
    _player->watchPicture(context().scheduler, firstPictureWait, frozenPictureWait);
    connect(_player.get(), &MpvVideoItem::mediaFailed, this, [this] {
        if (_localFile && context().cache)
            context().cache->discard(*context().item, *_localFile);
    });
    // A failure or an end shows whatever there is rather than holding the item before.
    connect(_player.get(), &MpvVideoItem::hasFrameChanged, this, &VideoItemView::markReady);
    connect(_player.get(), &MpvVideoItem::errorOccurred, this, &VideoItemView::markReady);
    connect(_player.get(), &MpvVideoItem::completedChanged, this, &VideoItemView::markReady);

    // Going to the background pauses the video for good; merely losing the
    // focus (inactive, on a desktop) does not.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
        [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended)
                _player->pause();
        });

    _open();
}

void VideoItemView::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    ItemView::geometryChange(newGeometry, oldGeometry);
    if (_player)
        _player->setSize(newGeometry.size());
}

QCoro::Task<> VideoItemView::_open()
{
    const QPointer<VideoItemView> self(this);
    const ProgramItemPtr item = context().item;
    const QPointer<KrovaApi> api = context().api;
    // The cache outlives every view.
    MediaCache *const cache = context().cache;
    // A failure is reported also when the view has gone meanwhile; the
    // controller ignores an old epoch.
    const QPointer<PlayerController> controller = context().controller;
    const qint64 epoch = context().epoch;
    const auto fail = [self, controller, epoch] {
        if (self)
            self->markReady();
        reportError(controller, epoch);
    };

    std::optional<CachedFile> local;
    try {
        if (cache)
            local = co_await cache->cached(item);
    } catch (...) {
        // A failed lookup counts as no local copy.
    }
    if (!self)
        co_return;

    if (local) {
        _localFile = local;
        if (!co_await _player->open(QUrl::fromLocalFile(local->path)))
            fail();
        co_return;
    }
    if (!api) {
        fail();
        co_return;
    }
    const QUrl address(item->absoluteSrc(api->serviceOrigin()));
    QUrl source = address;
    // The player may not follow redirects while it carries the credential, so
    // that media behind object storage would never play from the network:
    // the player's own HTTP policy follows them, dropping the credential off
    // the service's origin.
    if (api->trust().isServiceOrigin(address)) {
        try {
            // Cancelled when the view goes first: nothing is fetched for a
            // video that will not be shown.
            source = co_await api->resolveMedia(address, this);
        } catch (...) {
            if (self)
                fail();
            co_return;
        }
        if (!self || !api)
            co_return;
    }
    // The view may be gone once the open has completed; only copies are used after it.
    if (!co_await _player->open(source, api->mediaHeaders(source))) {
        fail();
        co_return;
    }
    if (!api || !cache)
        co_return;
    cache->warm(item, api->mediaHeaders(address));
}

} // namespace krova
