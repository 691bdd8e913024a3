#pragma once

#include "api.h"
#include "cross_fade_slot.h"
#include "item_view.h"
#include "player_controller.h"
#include "player_parts.h"
#include "resume_watch.h"
#include "unpairing.h"

#include <QPointer>
#include <QQmlComponent>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace krova {

// Shown while the device is paired; keyed "player-N", so a new key means a new
// screen. Owns the player controller for as long as it is shown and turns its
// state into what is on the display: the current item's view, cross-faded, the
// black standby view, and a status chip while the link is not online. Tells
// its ScreenPower what the program wants of the display, restarts itself when
// a reboot is asked for, and lets an operator unpair it (long press,
// context-menu key or U), which an Unpairing then carries out.
class PlayerScreen : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString screenKey READ screenKey CONSTANT)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
    Q_PROPERTY(bool unpairDialogOpen READ unpairDialogOpen NOTIFY unpairDialogOpenChanged)
    Q_PROPERTY(CrossFadeSlot *slot READ slot WRITE setSlot NOTIFY slotChanged)
    Q_PROPERTY(QQmlComponent *standbyView MEMBER standbyComponent)
    Q_PROPERTY(QQmlComponent *imageView MEMBER imageComponent)
    Q_PROPERTY(QQmlComponent *renderView MEMBER renderComponent)
    Q_PROPERTY(QQmlComponent *videoView MEMBER videoComponent)
    Q_PROPERTY(QQmlComponent *webView MEMBER webComponent)

public:
    // How long a stop or an unpairing waits for the plays to go out.
    static constexpr std::chrono::seconds postWait = Unpairing::postWait;

    explicit PlayerScreen(QQuickItem *parent = nullptr);
    ~PlayerScreen() override;

    // `parts` are this screen's controller, uploader and screen power, and the
    // services it borrows; without them the screen shows nothing and asks nothing.
    void setUp(const QString &key, std::function<void()> onUnpaired,
        std::function<void()> onRestart, std::unique_ptr<PlayerParts> parts);

    [[nodiscard]] QString screenKey() const { return key; }
    [[nodiscard]] KrovaApi *api() const { return client; }
    [[nodiscard]] PlayerController *controller() const { return _ctl; }
    // Empty while the link is online, else what the chip says.
    [[nodiscard]] QString statusText() const;
    [[nodiscard]] bool unpairDialogOpen() const { return dialogOpen; }
    [[nodiscard]] CrossFadeSlot *slot() const { return contentSlot; }
    void setSlot(CrossFadeSlot *slot);
    [[nodiscard]] std::optional<bool> awake() const
    {
        return parts && parts->screenPower ? parts->screenPower->awake() : std::nullopt;
    }

    // A long press, or the unpair keys: asks the operator to confirm.
    Q_INVOKABLE void confirmUnpair();
    // The operator's answer from the dialog; false also when it was dismissed.
    Q_INVOKABLE void answerUnpair(bool unpair);

    void unpaired();
    void restart();
    // Stops playback, lets the recorded plays go out for postWait at most and
    // puts the journal on disk; what did not go out stays in it.
    QCoro::Task<> stopPlaying();

signals:
    void statusChanged();
    void unpairDialogOpenChanged();
    void slotChanged();

protected:
    void componentComplete() override;
    void itemChange(ItemChange change, const ItemChangeData &value) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void startUp();
    QCoro::Task<> _unpair();
    PlayerController &ctl();
    void _onCtl();
    void _syncPower();
    QCoro::Task<> _reboot();
    void requestRebuild();
    void rebuild();
    void showContent();
    void _buildItem();
    std::unique_ptr<QQuickItem> _buildItemView(const ProgramItemPtr &item, qint64 epoch);
    void onResumed();
    bool takeUnpairKey(QKeyEvent *event);
    void watchKeysOf(QQuickWindow *window);

    QString key;
    QPointer<KrovaApi> client;
    std::function<void()> onUnpaired;
    std::function<void()> onRestart;
    std::unique_ptr<PlayerParts> parts;
    // The controller of `parts`, borrowed for as long as they live.
    PlayerController *_ctl = nullptr;
    std::unique_ptr<Unpairing> unpairing;
    std::unique_ptr<ResumeWatch> lifecycle;
    QPointer<QQuickWindow> keyWindow;
    QMetaObject::Connection listening;
    bool rebuildPending = false;
    // The slot key of the current item's view, and its epoch: the controller
    // hears when that view appears.
    QString awaitedKey;
    qint64 awaitedEpoch = -1;
    bool dialogOpen = false;

    QPointer<CrossFadeSlot> contentSlot;
    QPointer<QQmlComponent> standbyComponent;
    QPointer<QQmlComponent> imageComponent;
    QPointer<QQmlComponent> renderComponent;
    QPointer<QQmlComponent> videoComponent;
    QPointer<QQmlComponent> webComponent;
};

} // namespace krova
