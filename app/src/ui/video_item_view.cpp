#include "video_item_view.h"

#include "media_cache.h"
#include "mpv_video_item.h"

#include <QGuiApplication>

namespace krova {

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

    std::optional<QString> local;
    try {
        if (cache)
            local = co_await cache->cached(item);
    } catch (...) {
        // A failed lookup counts as no local copy.
    }
    if (!self)
        co_return;

    if (local) {
        if (!co_await _player->open(QUrl::fromLocalFile(*local)) && self)
            self->markReady();
        co_return;
    }
    if (!api) {
        markReady();
        co_return;
    }
    const QUrl address(item->absoluteSrc(api->serviceOrigin()));
    // The view may be gone once the open has completed; only copies are used after it.
    if (!co_await _player->open(address, api->mediaHeaders(address))) {
        if (self)
            self->markReady();
        co_return;
    }
    if (!api || !cache)
        co_return;
    cache->warm(item, api->mediaHeaders(address));
}

} // namespace krova
