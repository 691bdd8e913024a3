#pragma once

#include "scheduler.h"

#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <functional>
#include <memory>

class QPropertyAnimation;

namespace krova {

// Whether `item` has something to show: the value of its boolean "ready"
// property, true for items without one.
[[nodiscard]] bool readyToShow(const QObject *item);
// Calls `receiver`'s slot or signal `method` (a normalised signature such as
// "contentReadyChanged()") whenever `item`'s "ready" property changes; false
// when the item has no such notifying property.
bool connectReady(const QObject *item, const QObject *receiver, const char *method);

// A slot that shows one content item, chosen by a key. A new key brings a new
// item that fades in while the one before fades out, both linearly over the
// same time; the outgoing item stays alive until its fade has ended and is
// destroyed then. The same key keeps the item that is there.
//
// A new item that is not ready to show yet (a video before its first frame, a
// page before it has loaded) waits, invisible, while the item before stays on
// screen, for `readyWait` at most: fading into a black, empty view is exactly
// the gap between items that a screen must not show. A newer key replaces a
// waiting item at once, since nobody has seen it. At most one item fades out
// at a time, so that items changing faster than the fade cannot pile up views.
// Owns every item it holds.
class CrossFadeSlot : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString key READ key NOTIFY contentChanged)
    Q_PROPERTY(QQuickItem *content READ content NOTIFY contentChanged)
public:
    static constexpr std::chrono::milliseconds fadeTime { 400 };
    static constexpr std::chrono::milliseconds readyWait { 3000 };

    explicit CrossFadeSlot(QQuickItem *parent = nullptr);
    ~CrossFadeSlot() override;

    // Shows the content for `key`; `make` is called only when the key is new,
    // and may return null for an empty slot.
    void show(const QString &key, const std::function<std::unique_ptr<QQuickItem>()> &make);
    // Releases every item at once, the one on screen included; the slot is
    // empty afterwards.
    void clear();
    // Times the wait for a content that is not ready; without one, new content
    // fades in at once.
    void setScheduler(Scheduler *scheduler);

    [[nodiscard]] QString key() const { return currentKey; }
    // The newest content, also while it waits to be shown.
    [[nodiscard]] QQuickItem *content() const { return current.get(); }
    // The content that stays on screen while the newest one waits.
    [[nodiscard]] QQuickItem *waitingOn() const { return shown.get(); }
    [[nodiscard]] bool isWaiting() const { return bool(readyTimer); }
    [[nodiscard]] int fadingOut() const { return outgoing ? 1 : 0; }

signals:
    void contentChanged();
    // The content for `key` starts to fade in: from now on it is seen.
    void appeared(const QString &key);

protected:
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;

private slots:
    void contentReadyChanged();

private:
    void startFade();
    void fade(QQuickItem *item, qreal to, std::function<void()> done);

    Scheduler *scheduler = nullptr;
    QString currentKey;
    bool hasContent = false;
    // Destroyed in reverse: the timer first, then the items, while the slot
    // they are drawn in still exists.
    std::unique_ptr<QQuickItem> current;
    // On screen until `current` is ready; null when `current` is fading in or in.
    std::unique_ptr<QQuickItem> shown;
    std::unique_ptr<QQuickItem> outgoing;
    std::unique_ptr<Timer> readyTimer;
};

} // namespace krova
