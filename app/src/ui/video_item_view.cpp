#include "video_item_view.h"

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
    if (MediaSource *media = context().media) {
        _player->setTlsCaFile(media->caBundleFile());
        if (const ProxySettings *proxies = media->proxies())
            _player->setProxies(*proxies);
    }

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
        if (_localFile && context().media)
            context().media->discard(*context().item, *_localFile);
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
    // The media source outlives every view.
    MediaSource *const media = context().media;
    // A failure is reported also when the view has gone meanwhile; the
    // controller ignores an old epoch.
    const QPointer<PlayerController> controller = context().controller;
    const qint64 epoch = context().epoch;
    const auto fail = [self, controller, epoch] {
        if (self)
            self->markReady();
        reportError(controller, epoch);
    };

    if (!media) {
        fail();
        co_return;
    }
    PlayableVideo playable;
    try {
        // Ends when the view goes first: nothing is fetched for a video that
        // will not be shown.
        playable = co_await media->video(item, this);
    } catch (...) {
        if (self)
            fail();
        co_return;
    }
    if (!self)
        co_return;
    _localFile = playable.cachedCopy;
    // The view may be gone once the open has completed; only copies are used after it.
    if (!co_await _player->open(playable.address, playable.headers)) {
        fail();
        co_return;
    }
    if (!playable.cachedCopy)
        media->keepForNextShowing(item);
}

} // namespace krova
