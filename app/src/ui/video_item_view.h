#pragma once

#include "item_view.h"

#include <QMetaObject>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace krova {

class MpvVideoItem;

// Shows a video item once, silently: from the local cache when the file is
// there, else streamed with the service's credentials while the cache
// downloads it for the next showing. Reports the end and every failure to the
// controller with the view's epoch: a video that cannot be opened, fails to
// play, or whose picture does not move is an item error, and a local copy that
// fails so is dropped from the cache. Owns its player, which fills the view, and
// releases it when destroyed; nothing started here calls back into a view that
// is gone. GUI thread only.
class VideoItemView : public ItemView
{
    Q_OBJECT
    QML_NAMED_ELEMENT(VideoItemViewBase)
public:
    explicit VideoItemView(QQuickItem *parent = nullptr);
    ~VideoItemView() override;

    // The player, once the view has started.
    [[nodiscard]] MpvVideoItem *player() const { return _player.get(); }

protected:
    void start() override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;

private:
    QCoro::Task<> _open();

    std::unique_ptr<MpvVideoItem> _player;
    // The cached copy being played, if any.
    std::optional<CachedFile> _localFile;
    QMetaObject::Connection _endedSub;
    QMetaObject::Connection _errorSub;
};

} // namespace krova
