#pragma once

#include "item_view.h"
#include "scheduler.h"

#include <QByteArray>
#include <QImage>
#include <QRectF>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace krova {

// Base of the views that show an image body fetched through the service
// client: holds the latest body and its decoded picture, and draws the picture
// scaled to fit inside the view, aspect ratio kept, centred, not repeated, with
// linear filtering and no mipmaps. Draws nothing while there is no picture, so
// whatever lies behind shows through.
class ImageCanvas : public ItemView
{
    Q_OBJECT
    QML_ANONYMOUS
public:
    explicit ImageCanvas(QQuickItem *parent = nullptr);

    // The latest body, none until one has been loaded.
    [[nodiscard]] const std::optional<QByteArray> &bytes() const { return _bytes; }
    // The body decoded; null while there is none or it did not decode.
    [[nodiscard]] const QImage &picture() const { return image; }

    // Where a picture of `size` is drawn inside `bounds`.
    [[nodiscard]] static QRectF fit(const QSizeF &size, const QRectF &bounds);

    // Texture sides beyond this are not safe on every GPU; larger pictures are
    // decoded scaled down to fit.
    static constexpr int maxPictureSide = 8192;
    // A fetch still unanswered after this long shows the last good copy, if
    // there is one, while it goes on: a network that swallows packets must
    // not keep the picture from the screen until the request gives up.
    static constexpr std::chrono::seconds unansweredWait { 5 };

signals:
    void pictureChanged();

protected:
    // Fetches the item's body once, decodes it on a worker thread and, if this
    // view still exists, shows it; the picture on show stays until then.
    // A failed fetch is reported with this view's epoch when `reportFailure`
    // is set. The fetch ends when the view goes, and then nothing is reported.
    // Does nothing while an earlier load is still under way.
    QCoro::Task<> _load(bool reportFailure);
    // Decodes and shows the last good copy unless a fetched picture came first.
    QCoro::Task<> _showLastCopy();
    // Replaces the body and the picture decoded from it.
    void setPicture(QByteArray bytes, QImage picture);

    QSGNode *updatePaintNode(QSGNode *node, UpdatePaintNodeData *data) override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;

private:
    std::optional<QByteArray> _bytes;
    QImage image;
    bool imageChanged = false;
    bool loading = false;
    // Counts loads; a last copy shows only while the load it stands in for runs.
    quint64 loads = 0;
    bool copyShown = false;
    std::unique_ptr<Timer> copyTimer;
};

} // namespace krova
