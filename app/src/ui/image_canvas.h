#pragma once

#include "item_view.h"

#include <QByteArray>
#include <QImage>
#include <QRectF>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

namespace krova {

// Base of the views that show an image from the media source: holds the
// latest body and its decoded picture, and draws the picture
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

    static constexpr int maxPictureSide = MediaSource::maxPictureSide;
    static constexpr std::chrono::seconds unansweredWait = MediaSource::unansweredWait;

signals:
    void pictureChanged();

protected:
    // Asks the media source for the item's picture once and, if this view
    // still exists, shows what it gives; the picture on show stays until then.
    // While none is on show, a stand-in the source offers is shown meanwhile.
    // A failure is reported with this view's epoch when `reportFailure` is
    // set; a view that failed with nothing on show stays unready, so the
    // player screen keeps the item before rather than fade into black. The
    // fetch ends when the view goes, and then nothing is reported. Does
    // nothing while an earlier load is still under way.
    QCoro::Task<> _load(bool reportFailure);
    // Replaces the body and the picture decoded from it.
    void setPicture(QByteArray bytes, QImage picture);

    QSGNode *updatePaintNode(QSGNode *node, UpdatePaintNodeData *data) override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;

private:
    std::optional<QByteArray> _bytes;
    QImage image;
    bool imageChanged = false;
    bool loading = false;
};

} // namespace krova
