/*
 * Drives a paired screen from its controller's state. setUp() has to run before the QML component
 * completes, because only completion leads to startUp(), which hooks up the slot, the controller
 * and the power handling and then starts playback. From there every controller change either ends
 * in the unpaired callback or queues one rebuild, which hands the slot a key and a maker for the
 * view. When the view with the awaited key appears, the controller is told its epoch. Coroutines
 * hold a QPointer to the screen and check it after each wait, since the screen may be gone by
 * then.
 */
#include "player_screen.h"

#include "cross_fade_slot.h"
#include "qml_items.h"
#include "quarter_turns.h"

#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>

namespace krova {

namespace {

// `content` inside a rotation by `turns` quarter turns; as it is for none.
std::unique_ptr<QQuickItem> turned(std::unique_ptr<QQuickItem> content, int turns)
{
    // Null content stays null instead of being wrapped, so the caller can still tell that no view
    // was made.
    if (!content || turns == 0)
        return content;
    auto rotation = std::make_unique<QuarterTurnRotation>();
    rotation->setContent(std::move(content), turns);
    return rotation;
}

} // namespace

PlayerScreen::PlayerScreen(QQuickItem *parent)
    : QQuickItem(parent)
{
    setFlag(ItemIsFocusScope);
    setActiveFocusOnTab(true);
#if QT_CONFIG(cursor)
    setCursor(QCursor(Qt::BlankCursor));
#endif
}

// Goes from what can call back to what is called: first the key filter and the helpers, then the
// controller, then the views, and last the parts that own the controller.
PlayerScreen::~PlayerScreen()
{
    watchKeysOf(nullptr);
    lifecycle.reset();
    unpairing.reset();
    if (parts)
        parts->screenPower.reset();
    if (_ctl) {
        // Both ways back into the screen are cut before dispose(), so nothing it sets off can
        // reach a half-destroyed screen.
        _ctl->onReboot = nullptr;
        QObject::disconnect(listening);
        _ctl->dispose();
    }
    // The views report to the controller, so they go before it.
    if (contentSlot)
        contentSlot->clear();
    _ctl = nullptr;
    parts.reset();
}

void PlayerScreen::setUp(const QString &screenKey, std::function<void()> unpairedCallback,
    std::function<void()> restartCallback, std::unique_ptr<PlayerParts> screenParts)
{
    key = screenKey;
    onUnpaired = std::move(unpairedCallback);
    onRestart = std::move(restartCallback);
    parts = std::move(screenParts);
    // Both are borrowed from the parts. A null _ctl is how later methods know that there is
    // nothing to play.
    client = parts ? parts->api : nullptr;
    _ctl = parts ? parts->controller.get() : nullptr;
}

void PlayerScreen::setSlot(CrossFadeSlot *slot)
{
    if (contentSlot == slot)
        return;
    contentSlot = slot;
    emit slotChanged();
}

void PlayerScreen::componentComplete()
{
    QQuickItem::componentComplete();
    // A non-null _ctl implies non-null parts, so the scheduler can be read without a further
    // check.
    if (_ctl && parts->scheduler)
        startUp();
}

void PlayerScreen::startUp()
{
    lifecycle = std::make_unique<ResumeWatch>();
    connect(lifecycle.get(), &ResumeWatch::resumed, this, &PlayerScreen::onResumed);
    if (contentSlot) {
        contentSlot->setScheduler(parts->scheduler);
        // A view that appears late, after another item has become current, carries an old key and
        // is not reported.
        connect(contentSlot, &CrossFadeSlot::appeared, this, [this](const QString &shownKey) {
            if (_ctl && shownKey == awaitedKey)
                _ctl->onItemShown(awaitedEpoch);
        });
    }
    _syncPower();
    ctl().onReboot = [this] { _reboot(); };
    listening = connect(_ctl, &PlayerController::changed, this, &PlayerScreen::_onCtl);
    forceActiveFocus();
    // Called directly rather than queued, so the slot is filled from the controller's present
    // state before start() can change it.
    rebuild();
    _ctl->start();
}

PlayerController &PlayerScreen::ctl()
{
    return *_ctl;
}

QString PlayerScreen::statusText() const
{
    if (!_ctl)
        return QStringLiteral("connecting…");
    switch (_ctl->status()) {
    case LinkStatus::connecting:
        return QStringLiteral("connecting…");
    case LinkStatus::offline:
        return QStringLiteral("reconnecting…");
    // Online leaves the switch for the empty text, which hides the chip.
    case LinkStatus::online:
        break;
    }
    return {};
}

void PlayerScreen::_onCtl()
{
    // Checked first: once unpaired, neither the display power nor the content is updated any more.
    if (_ctl->unpaired()) {
        unpaired();
        return;
    }
    _syncPower();
    requestRebuild();
}

void PlayerScreen::_syncPower()
{
    if (!parts->screenPower)
        return;
    const ProgramPtr program = ctl().program();
    // Until a program is known the screen shows that it is connecting.
    const bool itemsToPlay = !program || !program->items().isEmpty();
    // No program counts as something to play and gives no wake time; a program without items gives
    // false together with its next wake time.
    parts->screenPower->update(itemsToPlay, program ? program->nextWakeAt() : std::nullopt);
}

QCoro::Task<> PlayerScreen::_reboot()
{
    QPointer<PlayerScreen> self(this);
    // Held by this coroutine, so the power control outlives the wait even if the screen and its
    // parts are deleted meanwhile. Without one, rebooting is false and the screen restarts
    // instead.
    const std::shared_ptr<PowerControl> power = parts->power;
    const bool rebooting = power && co_await power->reboot();
    if (rebooting || !self)
        co_return;
    restart();
}

void PlayerScreen::onResumed()
{
    if (!_ctl)
        return;
    if (parts->screenPower)
        parts->screenPower->resumed();
    _ctl->refreshNow();
}

void PlayerScreen::requestRebuild()
{
    // Changes that arrive before the queued call runs share it: three in a row give one rebuild.
    if (rebuildPending)
        return;
    rebuildPending = true;
    QMetaObject::invokeMethod(this, &PlayerScreen::rebuild, Qt::QueuedConnection);
}

void PlayerScreen::rebuild()
{
    // Cleared before the work, so a change raised during this rebuild queues another one instead
    // of being lost.
    rebuildPending = false;
    // Sent ahead of the check below, so the status chip follows the link even while there is no
    // slot.
    emit statusChanged();
    if (!contentSlot || !_ctl)
        return;
    const QString shownKey = contentSlot->key();
    showContent();
    // A new key discards a view: what it held goes back once its fade is over.
    if (parts->heapTrim && contentSlot && contentSlot->key() != shownKey)
        parts->heapTrim->request();
}

void PlayerScreen::showContent()
{
    if (_ctl->isStandby()) {
        // With no key awaited, neither the standby view nor a leftover item view is reported to
        // the controller as shown.
        awaitedKey.clear();
        const ProgramPtr program = _ctl->program();
        const int turns = quarterTurns(program ? program->rotate() : 0);
        contentSlot->show(QStringLiteral("standby"), [this, turns] {
            return turned(createItem(standbyComponent, qmlContext(this)), turns);
        });
        return;
    }
    _buildItem();
}

void PlayerScreen::_buildItem()
{
    const ProgramItemPtr item = _ctl->currentItem();
    const qint64 epoch = _ctl->epoch();
    if (!item) {
        // An empty key with a maker that yields null stands for no content at all.
        contentSlot->show(QString(), [] { return std::unique_ptr<QQuickItem>(); });
        return;
    }
    const int turns = quarterTurns(item->rotate());
    // Item "a1" at epoch 7 gets "a1#7", or "rot:a1#7" when turned. The epoch makes the same item
    // played again a new view.
    const QString viewKey = (turns == 0 ? QString() : QStringLiteral("rot:")) + item->id()
        + QLatin1Char('#') + QString::number(epoch);
    // Set first: a view that is ready at once appears inside show().
    awaitedKey = viewKey;
    awaitedEpoch = epoch;
    if (turns == 0) {
        contentSlot->show(viewKey, [this, item, epoch] { return _buildItemView(item, epoch); });
        return;
    }
    contentSlot->show(
        viewKey, [this, item, epoch, turns] { return turned(_buildItemView(item, epoch), turns); });
}

std::unique_ptr<QQuickItem> PlayerScreen::_buildItemView(const ProgramItemPtr &item, qint64 epoch)
{
    // The kind is tested before the type, so a "render" item of type VIDEO still gets the render
    // view; whatever matches nothing is shown as an image.
    QQmlComponent *component = imageComponent;
    if (item->kind() == QLatin1String("embed"))
        component = webComponent;
    else if (item->kind() == QLatin1String("render"))
        component = renderComponent;
    else if (item->type() == QLatin1String("VIDEO"))
        component = videoComponent;
    ItemViewContext context { item, epoch, parts->scheduler, parts->media, _ctl };
    // The context can be captured by reference because createItem() runs the callback before it
    // returns.
    return createItem(component, qmlContext(this), [&context](QQuickItem *view) {
        if (auto *itemView = qobject_cast<ItemView *>(view))
            itemView->setContext(context);
    });
}

void PlayerScreen::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    // The window is null when the screen leaves a scene, which takes the filter off the old
    // window.
    if (change == ItemSceneChange)
        watchKeysOf(value.window);
}

// The unpair keys are taken from the window before any item sees them: a popup
// that closes, or a video or web view, can take the focus from the screen, and
// an operator must still be able to unpair.
void PlayerScreen::watchKeysOf(QQuickWindow *window)
{
    if (keyWindow == window)
        return;
    if (keyWindow)
        keyWindow->removeEventFilter(this);
    keyWindow = window;
    if (keyWindow)
        keyWindow->installEventFilter(this);
}

bool PlayerScreen::eventFilter(QObject *watched, QEvent *event)
{
    // While the dialog is open its keys pass through untouched. Otherwise a true result stops the
    // event here, so keyPressEvent() does not see the same press again.
    if (watched == keyWindow && event->type() == QEvent::KeyPress && !dialogOpen)
        return takeUnpairKey(static_cast<QKeyEvent *>(event));
    return QQuickItem::eventFilter(watched, event);
}

void PlayerScreen::keyPressEvent(QKeyEvent *event)
{
    if (!takeUnpairKey(event))
        event->ignore();
}

bool PlayerScreen::takeUnpairKey(QKeyEvent *event)
{
    const bool unpairKey = event->key() == Qt::Key_Menu || event->key() == Qt::Key_U;
    // Holding the key down asks only once; the repeats go on as ordinary keys.
    if (!unpairKey || event->isAutoRepeat())
        return false;
    event->accept();
    confirmUnpair();
    return true;
}

void PlayerScreen::confirmUnpair()
{
    if (dialogOpen)
        return;
    dialogOpen = true;
    emit unpairDialogOpenChanged();
}

void PlayerScreen::answerUnpair(bool unpair)
{
    // Only the first answer counts, so a dismissal that follows a button press does nothing.
    if (!dialogOpen)
        return;
    dialogOpen = false;
    emit unpairDialogOpenChanged();
    forceActiveFocus();
    if (unpair && client)
        _unpair();
}

QCoro::Task<> PlayerScreen::_unpair()
{
    // A live Unpairing means an attempt is under way, and a second one is not started beside it.
    if (unpairing || !client || !parts || !parts->scheduler)
        co_return;
    const QPointer<PlayerScreen> self(this);
    PendingPlays plays;
    if (parts->uploader) {
        // The hooks watch the uploader instead of owning it. Once it is gone, flush does nothing
        // and settled returns a task that is already complete.
        const QPointer<PlayUploader> uploader = parts->uploader.get();
        plays.flush = [uploader] {
            if (uploader)
                uploader->flush();
        };
        plays.settled = [uploader](std::chrono::milliseconds limit) -> QCoro::Task<> {
            return uploader ? uploader->settled(limit) : []() -> QCoro::Task<> { co_return; }();
        };
    }
    unpairing = std::make_unique<Unpairing>(
        std::move(plays), client, parts->journal, parts->programs, *parts->scheduler);
    const bool done = co_await unpairing->run();
    // When the screen is gone its members are too, so nothing below may run.
    if (!self)
        co_return;
    // Dropped before the result is used, so after a failed attempt the operator can try again.
    unpairing.reset();
    if (done)
        unpaired();
}

QCoro::Task<> PlayerScreen::stopPlaying()
{
    if (!_ctl)
        co_return;
    const QPointer<PlayerScreen> self(this);
    _ctl->stop();
    if (parts->uploader)
        co_await parts->uploader->settled(postWait);
    // Checked afresh, because the screen or its parts may have gone during the wait.
    if (self && parts && parts->journal)
        parts->journal->sync();
}

void PlayerScreen::unpaired()
{
    if (onUnpaired)
        onUnpaired();
}

void PlayerScreen::restart()
{
    if (onRestart)
        onRestart();
}

} // namespace krova
