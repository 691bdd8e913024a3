#include "cross_fade_slot.h"

#include <QPropertyAnimation>

namespace krova {

CrossFadeSlot::CrossFadeSlot(QQuickItem *parent)
    : QQuickItem(parent)
{
}

CrossFadeSlot::~CrossFadeSlot()
{
    // Content goes before the slot so that views see a live parent while they
    // release what they own.
    for (auto &item : outgoing)
        delete item.data();
    delete current.data();
}

void CrossFadeSlot::show(const QString &key, const std::function<QQuickItem *()> &make)
{
    if (hasContent && key == currentKey)
        return;
    if (current)
        retire(current);
    currentKey = key;
    hasContent = true;
    current = make();
    if (current) {
        current->setParentItem(this);
        current->setParent(this);
        current->setSize(size());
        current->setOpacity(0);
        fade(current, 1, {});
    }
    emit contentChanged();
}

void CrossFadeSlot::retire(QQuickItem *item)
{
    outgoing.emplace_back(item);
    fade(item, 0, [this, item] {
        std::erase_if(outgoing, [item](const QPointer<QQuickItem> &p) { return p == item || !p; });
        delete item;
    });
}

void CrossFadeSlot::fade(QQuickItem *item, qreal to, std::function<void()> done)
{
    // Any fade still running on the item is replaced by this one.
    for (auto *running : item->findChildren<QPropertyAnimation *>(QString(), Qt::FindDirectChildrenOnly))
        delete running;
    auto *animation = new QPropertyAnimation(item, "opacity", item);
    animation->setDuration(int(fadeTime.count()));
    animation->setStartValue(item->opacity());
    animation->setEndValue(to);
    animation->setEasingCurve(QEasingCurve::Linear);
    if (done)
        connect(animation, &QPropertyAnimation::finished, this, std::move(done), Qt::QueuedConnection);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void CrossFadeSlot::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (current)
        current->setSize(size());
    for (auto &item : outgoing) {
        if (item)
            item->setSize(size());
    }
}

} // namespace krova
