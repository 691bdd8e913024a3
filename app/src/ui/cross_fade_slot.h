#pragma once

#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <vector>

class QPropertyAnimation;

namespace krova {

// A slot that shows one content item, chosen by a key. A new key brings a new
// item that fades in while the ones before fade out, all linearly over the same
// time; an outgoing item stays alive until its fade has ended and is destroyed
// then. The same key keeps the item that is there. Owns every item it holds.
class CrossFadeSlot : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString key READ key NOTIFY contentChanged)
    Q_PROPERTY(QQuickItem *content READ content NOTIFY contentChanged)
public:
    static constexpr std::chrono::milliseconds fadeTime{400};

    explicit CrossFadeSlot(QQuickItem *parent = nullptr);
    ~CrossFadeSlot() override;

    // Shows the content for `key`; `make` is called only when the key is new,
    // and may return null for an empty slot.
    void show(const QString &key, const std::function<QQuickItem *()> &make);

    [[nodiscard]] QString key() const { return currentKey; }
    [[nodiscard]] QQuickItem *content() const { return current; }
    [[nodiscard]] int fadingOut() const { return int(outgoing.size()); }

signals:
    void contentChanged();

protected:
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;

private:
    void fade(QQuickItem *item, qreal to, std::function<void()> done);
    void retire(QQuickItem *item);

    QString currentKey;
    bool hasContent = false;
    QPointer<QQuickItem> current;
    std::vector<QPointer<QQuickItem>> outgoing;
};

} // namespace krova
