#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QSharedPointer>
#include <QSize>

class QQuickItemGrabResult;

namespace krova {

// Tells once when the scene graph first draws an item as anything but a
// plain colour: the moment content that paints itself asynchronously (a web
// engine's page) is really on screen, whatever it reported before. It renders
// the item small, frame after frame, until the picture shows something; the
// item's ancestors' opacity plays no part, so an item that waits, invisible,
// to be faded in can be watched. Each look asks the window for a frame, so
// content that arrives while nothing else moves on screen still gets drawn;
// stop the probe when its answer is no longer wanted. GUI thread only; stops
// by itself when the item goes.
class PaintProbe : public QObject
{
    Q_OBJECT
public:
    // Renders at this size: a look costs next to nothing, and a page that is
    // not one plain colour shows in it.
    static constexpr QSize lookSize { 160, 90 };

    // Watches `item`, which shows `blank` until its content has painted.
    PaintProbe(QQuickItem *item, QColor blank, QObject *parent = nullptr);
    ~PaintProbe() override;

    // Starts looking; does nothing once painted.
    void start();
    // Stops looking for good; a look under way is ignored.
    void stop();
    [[nodiscard]] bool isLooking() const { return looking; }
    [[nodiscard]] bool hasPainted() const { return painted; }

    // Whether `picture` shows anything but `blank`, allowing for rounding.
    [[nodiscard]] static bool showsContent(const QImage &picture, QColor blank);

signals:
    // The item's content is drawn; told once.
    void firstPaint();

private:
    void look();
    void lookAgainLater();

    QPointer<QQuickItem> item;
    QColor blank;
    QSharedPointer<QQuickItemGrabResult> pending;
    QSharedPointer<QQuickItemGrabResult> finished;
    QMetaObject::Connection retry;
    bool started = false;
    bool looking = false;
    bool painted = false;
};

} // namespace krova
