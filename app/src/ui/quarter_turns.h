#pragma once

#include <QQuickItem>
#include <QtQml/qqmlregistration.h>
#include <memory>

namespace krova {

// Clockwise quarter turns for a rotation in whole degrees: 0 unless the value
// is a multiple of 90, else the quotient modulo 4 (90 → 1, -90 → 3, 450 → 1).
[[nodiscard]] int quarterTurns(qint64 degrees);

// Shows its one content item turned clockwise by a number of quarter turns,
// filling this item; with an odd number the content is laid out with width
// and height exchanged. Ready to show when its content is. Owns the content.
class QuarterTurnRotation : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the player screen")
    Q_PROPERTY(bool ready READ isReady NOTIFY readyChanged)
public:
    explicit QuarterTurnRotation(QQuickItem *parent = nullptr);
    ~QuarterTurnRotation() override;

    void setContent(std::unique_ptr<QQuickItem> content, int turns);
    [[nodiscard]] QQuickItem *content() const { return child.get(); }
    [[nodiscard]] int turns() const { return quarterTurnCount; }
    [[nodiscard]] bool isReady() const;

signals:
    void readyChanged();

protected:
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;

private:
    void layout();

    std::unique_ptr<QQuickItem> child;
    int quarterTurnCount = 0;
};

} // namespace krova
