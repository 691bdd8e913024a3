#pragma once

#include "media_source.h"
#include "models.h"
#include "player_controller.h"
#include "scheduler.h"

#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace krova {

// What an item view is built with: the item to show, the epoch it is built
// for, the clock, where its media come from, and the controller to report to.
// The clock, the media source and the controller are owned elsewhere; the view
// only borrows them, and the clock and the media source outlive every view.
struct ItemViewContext
{
    ProgramItemPtr item;
    qint64 epoch = 0;
    Scheduler *scheduler = nullptr;
    MediaSource *media = nullptr;
    QPointer<PlayerController> controller;
};

// Base of the four item views. The player screen creates a view for one
// showing of one item, hands it its context before the view completes, and
// destroys it when its fade-out has ended; everything the view started is
// released with it. A view starts its work when its creation completes.
//
// A view turns ready once it has something to show (its picture, its first
// video frame, its page) or has failed (an image view that failed with no
// picture stays unready: black is not worth a fade); the player screen keeps
// the item before on screen until then.
class ItemView : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("an item view is made for a program item by the player screen")
    Q_PROPERTY(bool ready READ isReady NOTIFY readyChanged)
public:
    explicit ItemView(QQuickItem *parent = nullptr);

    void setContext(ItemViewContext context);
    [[nodiscard]] const ItemViewContext &context() const { return viewContext; }
    [[nodiscard]] bool isReady() const { return ready; }

signals:
    void readyChanged();

protected:
    void componentComplete() override;
    // Called once, when the view is complete and has its context.
    virtual void start() = 0;

    // Reports a failure of this view's item; safe after the view is gone,
    // since it needs only the copies taken here.
    static void reportError(QPointer<PlayerController> controller, qint64 epoch);
    // Reports a failure of this live view, which then shows what it has.
    void reportError()
    {
        markReady();
        reportError(viewContext.controller, viewContext.epoch);
    }
    // Once set, stays set.
    void markReady();

private:
    ItemViewContext viewContext;
    bool ready = false;
};

} // namespace krova
