/*
 * Cross-fades from one item to the next, holding up to three: the newest (current), the one still
 * visible while the newest gets ready (shown), and the one fading out (outgoing). show() starts
 * the fade at once or waits for the item's ready signal, with a timer as the limit. startFade()
 * then moves shown to outgoing and fades current in.
 */
#include "cross_fade_slot.h"

#include <QMetaProperty>
#include <QPropertyAnimation>

namespace krova {

namespace {

QMetaProperty readyProperty(const QObject *item)
{
    const QMetaObject *meta = item->metaObject();
    const int index = meta->indexOfProperty("ready");
    return index < 0 ? QMetaProperty() : meta->property(index);
}

} // namespace

// No item, or one without a "ready" property, counts as ready, since there is nothing to wait for.
bool readyToShow(const QObject *item)
{
    if (!item)
        return true;
    const QMetaProperty property = readyProperty(item);
    return !property.isValid() || property.read(item).toBool();
}

// False means that no signal can be relied on, and show() then fades at once. The method is given
// as a signature with its parentheses, as indexOfMethod() expects.
bool connectReady(const QObject *item, const QObject *receiver, const char *method)
{
    if (!item)
        return false;
    const QMetaProperty property = readyProperty(item);
    const int methodIndex = receiver->metaObject()->indexOfMethod(method);
    if (!property.isValid() || !property.hasNotifySignal() || methodIndex < 0)
        return false;
    return bool(QObject::connect(item, property.notifySignal(), receiver,
        receiver->metaObject()->method(methodIndex), Qt::UniqueConnection));
}

CrossFadeSlot::CrossFadeSlot(QQuickItem *parent)
    : QQuickItem(parent)
{ }

CrossFadeSlot::~CrossFadeSlot() = default;

void CrossFadeSlot::clear()
{
    // The timer goes first, so that it cannot start a fade for content already dropped.
    readyTimer.reset();
    outgoing.reset();
    shown.reset();
    current.reset();
    currentKey.clear();
    hasContent = false;
}

void CrossFadeSlot::setScheduler(Scheduler *value)
{
    scheduler = value;
}

void CrossFadeSlot::show(
    const QString &key, const std::function<std::unique_ptr<QQuickItem>()> &make)
{
    // The flag tells an empty slot from one showing an empty key, and lets the same key be shown
    // anew after clear().
    if (hasContent && key == currentKey)
        return;
    readyTimer.reset();
    // A filled shown means a wait was under way. With A visible and B waiting, showing C deletes B
    // and leaves A up until C is ready.
    if (shown) {
        // The newest content was still waiting, unseen: it simply goes.
        current.reset();
    } else {
        shown = std::move(current);
    }
    currentKey = key;
    hasContent = true;
    // May give null; the old content then fades out to an empty slot.
    current = make();
    if (current) {
        current->setParentItem(this);
        current->setSize(size());
        current->setOpacity(0);
    }
    // Without a clock the wait could not be bounded, so nothing waits.
    if (!current || !scheduler || readyToShow(current.get())
        || !connectReady(current.get(), this, "contentReadyChanged()")) {
        startFade();
    } else {
        readyTimer = scheduler->singleShot(readyWait, [this] {
            readyTimer.reset();
            startFade();
        });
    }
    emit contentChanged();
}

void CrossFadeSlot::contentReadyChanged()
{
    // Ignores a signal from an earlier item, a change back to not ready, and one that comes after
    // the time limit has started the fade.
    if (readyTimer && sender() == current.get() && readyToShow(current.get())) {
        readyTimer.reset();
        startFade();
    }
}

void CrossFadeSlot::startFade()
{
    if (shown) {
        // One fade-out at a time: an older one still running ends now.
        outgoing = std::move(shown);
        QQuickItem *leaving = outgoing.get();
        fade(leaving, 0, [this, leaving] {
            // Compared, never dereferenced: a newer fade-out may have replaced it.
            if (outgoing.get() == leaving)
                outgoing.reset();
        });
    }
    if (current) {
        fade(current.get(), 1, {});
        emit appeared(currentKey);
    }
}

void CrossFadeSlot::fade(QQuickItem *item, qreal to, std::function<void()> done)
{
    // Any fade still running on the item is replaced by this one.
    for (auto *running :
        item->findChildren<QPropertyAnimation *>(QString(), Qt::FindDirectChildrenOnly))
        delete running;
    auto *animation = new QPropertyAnimation(item, "opacity", item);
    animation->setDuration(int(fadeTime.count()));
    // Starting from the present opacity avoids a jump: an item caught at 0.4 on its way in fades
    // from 0.4 to 0.
    animation->setStartValue(item->opacity());
    animation->setEndValue(to);
    animation->setEasingCurve(QEasingCurve::Linear);
    // Queued, because the callback deletes the item and with it the animation, its child, which is
    // still emitting the signal.
    if (done)
        connect(
            animation, &QPropertyAnimation::finished, this, std::move(done), Qt::QueuedConnection);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void CrossFadeSlot::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    for (QQuickItem *item : { current.get(), shown.get(), outgoing.get() }) {
        if (item)
            item->setSize(size());
    }
}

} // namespace krova
