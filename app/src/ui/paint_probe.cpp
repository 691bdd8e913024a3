#include "paint_probe.h"

#include <QCoreApplication>
#include <QQuickItemGrabResult>
#include <QQuickWindow>
#include <memory>

namespace krova {

PaintProbe::PaintProbe(QQuickItem *item, QColor blank, QObject *parent)
    : QObject(parent)
    , item(item)
    , blank(blank)
{ }

PaintProbe::~PaintProbe()
{
    if (!pending)
        return;
    // The render thread may be finishing this grab right now and posts its
    // answer to it, so it may only go once it has answered (it does, also when
    // the item is gone), and not while it is still telling.
    QQuickItemGrabResult *grab = pending.data();
    grab->disconnect(this);
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(grab, &QQuickItemGrabResult::ready, grab, [keep = pending, once] {
        QObject::disconnect(*once);
        QMetaObject::invokeMethod(
            qApp, [keep] {}, Qt::QueuedConnection);
    });
}

bool PaintProbe::showsContent(const QImage &picture, QColor blank)
{
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
    const auto differs = [](int a, int b) { return qAbs(a - b) > 2; };
    for (int y = 0; y < rgb.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            if (differs(qRed(line[x]), blank.red()) || differs(qGreen(line[x]), blank.green())
                || differs(qBlue(line[x]), blank.blue()))
                return true;
        }
    }
    return false;
}

void PaintProbe::start()
{
    if (started)
        return;
    started = true;
    looking = true;
    look();
}

void PaintProbe::stop()
{
    looking = false;
    QObject::disconnect(retry);
}

void PaintProbe::look()
{
    QObject::disconnect(retry);
    if (!looking || pending || !item)
        return;
    // Grabbing would fail, with a warning, while the item has no window on
    // screen or no size yet.
    const QQuickWindow *window = item->window();
    if (!window || !window->isVisible() || item->width() < 1 || item->height() < 1
        || !(pending = item->grabToImage(lookSize))) {
        lookAgainLater();
        return;
    }
    connect(pending.data(), &QQuickItemGrabResult::ready, this, [this] {
        // Kept until the next look is done: the result is still emitting.
        finished = std::exchange(pending, {});
        const QImage picture = finished ? finished->image() : QImage();
        if (looking && showsContent(picture, blank)) {
            looking = false;
            painted = true;
            emit firstPaint();
            return;
        }
        look();
    });
    // A grab is taken at the next frame: make sure there is one.
    item->window()->update();
}

void PaintProbe::lookAgainLater()
{
    if (!item)
        return;
    // A window to be in, then a frame of it: the item's size and the window's
    // visibility are settled by the time a frame has been drawn.
    if (QQuickWindow *window = item->window()) {
        retry = connect(
            window, &QQuickWindow::frameSwapped, this, &PaintProbe::look, Qt::QueuedConnection);
        window->update();
    } else {
        retry = connect(
            item, &QQuickItem::windowChanged, this, &PaintProbe::look, Qt::QueuedConnection);
    }
}

} // namespace krova
