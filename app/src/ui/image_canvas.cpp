#include "image_canvas.h"

#include "errors.h"
#include "media_cache.h"

#include <QBuffer>
#include <QImageReader>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace krova {

namespace {

QImage decode(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return {};
    QImageReader reader(&buffer);
    // Photos often carry their orientation as metadata.
    reader.setAutoTransform(true);
    const int maxSide = ImageCanvas::maxPictureSide;
    const QSize size = reader.size();
    if (size.width() > maxSide || size.height() > maxSide)
        reader.setScaledSize(size.scaled(maxSide, maxSide, Qt::KeepAspectRatio));
    QImage image = reader.read();
    // Some formats cannot tell their size before decoding.
    if (image.width() > maxSide || image.height() > maxSide)
        image = image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

} // namespace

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
    copyShown = false;
    ++loads;
    // Copies: the view may be gone when the fetch completes.
    const QPointer<ImageCanvas> self(this);
    const ItemViewContext viewContext = context();
    // A refresh keeps the picture on show anyway.
    if (image.isNull() && viewContext.cache && viewContext.scheduler)
        copyTimer = viewContext.scheduler->singleShot(unansweredWait, [this] { _showLastCopy(); });
    std::optional<QByteArray> body;
    // Without the service or the network, the last good copy is shown.
    bool unreachable = false;
    try {
        if (!viewContext.api)
            throw NetworkError("no service client");
        // The fetch ends with the view.
        body = co_await viewContext.api->fetchBytes(
            viewContext.item->absoluteSrc(viewContext.api->serviceOrigin()), this);
    } catch (const NetworkError &) {
        unreachable = true;
    } catch (const MediaStatusError &error) {
        unreachable = error.status() >= 500;
    } catch (...) {
        // Every other failure counts alike here, a rejected token too: views never unpair.
    }
    if (!self)
        co_return;
    copyTimer.reset();
    const bool fetched = bool(body);
    if (!body && unreachable && copyShown) {
        // The copy is on screen already.
        loading = false;
        co_return;
    }
    if (!body && unreachable && viewContext.cache)
        body = viewContext.cache->lastImage(*viewContext.item);
    if (!body) {
        loading = false;
        markReady();
        if (reportFailure)
            reportError(viewContext.controller, viewContext.epoch);
        co_return;
    }
    // A full-screen picture takes tens of milliseconds to decode: off the UI
    // thread, so that a fade or a video on screen does not stutter meanwhile.
    QImage picture = co_await QtConcurrent::run(decode, *body);
    if (!self)
        co_return;
    if (fetched && !picture.isNull() && viewContext.cache)
        viewContext.cache->keepImage(*viewContext.item, *body);
    // A fresh body that does not decode leaves a copy on show as it is.
    loading = false;
    if (copyShown && picture.isNull())
        co_return;
    copyShown = false;
    setPicture(std::move(*body), std::move(picture));
}

QCoro::Task<> ImageCanvas::_showLastCopy()
{
    copyTimer.reset();
    const ItemViewContext viewContext = context();
    if (!loading || !viewContext.cache)
        co_return;
    const std::optional<QByteArray> copy = viewContext.cache->lastImage(*viewContext.item);
    if (!copy)
        co_return;
    const QPointer<ImageCanvas> self(this);
    const quint64 load = loads;
    QImage picture = co_await QtConcurrent::run(decode, *copy);
    // The fetch may have answered meanwhile: its picture wins.
    if (!self || load != loads || !loading || picture.isNull())
        co_return;
    copyShown = true;
    setPicture(*copy, std::move(picture));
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
