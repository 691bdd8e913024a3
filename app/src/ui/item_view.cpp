/*
 * Starts a view's work once its creation completes, provided its context already names an item.
 */
#include "item_view.h"

namespace krova {

ItemView::ItemView(QQuickItem *parent)
    : QQuickItem(parent)
{ }

void ItemView::setContext(ItemViewContext context)
{
    viewContext = std::move(context);
}

void ItemView::componentComplete()
{
    QQuickItem::componentComplete();
    if (viewContext.item)
        start();
}

void ItemView::markReady()
{
    if (ready)
        return;
    ready = true;
    emit readyChanged();
}

void ItemView::reportError(QPointer<PlayerController> controller, qint64 epoch)
{
    // The controller may be gone before a late failure arrives, which is then dropped.
    if (controller)
        controller->onItemError(epoch);
}

} // namespace krova
