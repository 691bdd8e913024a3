#include "image_canvas.h"

#include <QQuickWindow>
#include <QSGImageNode>

namespace krova {

ImageCanvas::ImageCanvas(QQuickItem *parent)
    : ItemView(parent)
{
    setFlag(ItemHasContents);
}

QRectF ImageCanvas::fit(const QSizeF &size, const QRectF &bounds)
{
    if (size.isEmpty() || bounds.isEmpty())
        return {};
    const QSizeF fitted = size.scaled(bounds.size(), Qt::KeepAspectRatio);
    return QRectF(bounds.x() + (bounds.width() - fitted.width()) / 2,
        bounds.y() + (bounds.height() - fitted.height()) / 2, fitted.width(), fitted.height());
}

QCoro::Task<> ImageCanvas::_load(bool reportFailure)
{
    // A refresh while the previous fetch still waits would only queue behind it.
    if (loading)
        co_return;
    loading = true;
    // Copies: the view may be gone when the fetch completes.
    const QPointer<ImageCanvas> self(this);
    const ItemViewContext viewContext = context();
    if (!viewContext.media) {
        loading = false;
        if (reportFailure)
            reportError(viewContext.controller, viewContext.epoch);
        co_return;
    }
    // A refresh keeps the picture on show anyway.
    MediaSource::StandIn standIn;
    if (image.isNull()) {
        standIn = [self](Picture copy) {
            if (self && self->loading)
                self->setPicture(std::move(copy.bytes), std::move(copy.image));
        };
    }
    // The fetch ends with the view.
    PictureFetch fetched = co_await viewContext.media->picture(viewContext.item, this, standIn);
    if (!self)
        co_return;
    loading = false;
    switch (fetched.outcome) {
    case PictureFetch::Outcome::Show:
        // A picture that did not decode would only be black.
        if (!fetched.picture.image.isNull()) {
            setPicture(std::move(fetched.picture.bytes), std::move(fetched.picture.image));
            break;
        }
        [[fallthrough]];
    case PictureFetch::Outcome::Failed:
        // With nothing to show the view stays unready, so that the item
        // before stays on screen until the controller moves on.
        if (!image.isNull())
            markReady();
        if (reportFailure)
            reportError(viewContext.controller, viewContext.epoch);
        break;
    case PictureFetch::Outcome::KeepShown:
        break;
    }
}

void ImageCanvas::setPicture(QByteArray bytes, QImage picture)
{
    image = std::move(picture);
    _bytes = std::move(bytes);
    imageChanged = true;
    update();
    markReady();
    emit pictureChanged();
}

void ImageCanvas::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    ItemView::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size())
        update();
}

QSGNode *ImageCanvas::updatePaintNode(QSGNode *oldNode, UpdatePaintNodeData *)
{
    // Runs on the render thread while the GUI thread waits, so reading the
    // picture here is safe.
    auto *node = static_cast<QSGImageNode *>(oldNode);
    const QRectF target = fit(image.size(), boundingRect());
    if (image.isNull() || target.isEmpty()) {
        delete node;
        return nullptr;
    }
    if (!node || imageChanged) {
        QSGTexture *texture = window()->createTextureFromImage(image);
        if (!texture) {
            delete node;
            return nullptr;
        }
        if (!node) {
            node = window()->createImageNode();
            node->setOwnsTexture(true);
            node->setFiltering(QSGTexture::Linear);
            node->setMipmapFiltering(QSGTexture::None);
        }
        // The node deletes the texture it replaces.
        node->setTexture(texture);
        node->setSourceRect(QRectF(QPointF(0, 0), texture->textureSize()));
        imageChanged = false;
    }
    node->setRect(target);
    return node;
}

} // namespace krova
