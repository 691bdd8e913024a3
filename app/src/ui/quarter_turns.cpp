/*
 * Reduces a rotation to 0 to 3 quarter turns and lays one content item out so that, once turned,
 * it fills its parent; each resize repeats the layout.
 */
#include "quarter_turns.h"

#include "cross_fade_slot.h"

namespace krova {

int quarterTurns(qint64 degrees)
{
    if (degrees % 90 != 0)
        return 0;
    const qint64 turns = (degrees / 90) % 4;
    // C++ remainders keep the sign: -450 gives -5, then -1, then 3.
    return int(turns < 0 ? turns + 4 : turns);
}

QuarterTurnRotation::QuarterTurnRotation(QQuickItem *parent)
    : QQuickItem(parent)
{
    setClip(true);
}

QuarterTurnRotation::~QuarterTurnRotation() = default;

void QuarterTurnRotation::setContent(std::unique_ptr<QQuickItem> content, int turns)
{
    child = std::move(content);
    quarterTurnCount = turns;
    if (!child)
        return;
    child->setParentItem(this);
    child->setTransformOrigin(QQuickItem::Center);
    child->setRotation(90.0 * turns);
    connectReady(child.get(), this, "readyChanged()");
    layout();
}

bool QuarterTurnRotation::isReady() const
{
    return readyToShow(child.get());
}

void QuarterTurnRotation::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    layout();
}

void QuarterTurnRotation::layout()
{
    if (!child)
        return;
    const bool sideways = quarterTurnCount % 2 != 0;
    const QSizeF size = sideways ? QSizeF(height(), width()) : QSizeF(width(), height());
    child->setSize(size);
    // Rotation is about the centre, so the centres must coincide. In 1920×1080 with one turn the
    // content is 1080×1920 at (420, -420).
    child->setPosition(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2));
}

} // namespace krova
