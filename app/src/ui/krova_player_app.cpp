/*
 * Keeps one child screen up and swaps it by comparing keys. The callbacks only change the paired
 * flag or the generation and queue a rebuild; rebuild() derives the key from both and replaces the
 * screen when that key differs from the shown one or no screen is up. Services and screen
 * components need to be in place before this item completes, since setting them does not itself
 * start a rebuild.
 */
#include "krova_player_app.h"

#include "api.h"
#include "pairing_screen.h"
#include "player_screen.h"
#include "qml_items.h"
#include "theme.h"

#include <QGuiApplication>
#include <QLocale>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>

namespace krova {

namespace {
const QString pairingKey = QStringLiteral("pairing");
}

void applyApplicationFrame(QQuickWindow *window)
{
    const QString title = QStringLiteral("krova player");
    QGuiApplication::setApplicationDisplayName(title);
    QGuiApplication::setPalette(Theme::palette());
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    if (window) {
        window->setTitle(title);
        // The player screen's backdrop: it paints none of its own (see PlayerScreenView).
        window->setColor(screenColors::backdrop);
    }
}

KrovaPlayerApp::KrovaPlayerApp(QQuickItem *parent)
    : QQuickItem(parent)
{ }

KrovaPlayerApp::~KrovaPlayerApp() = default;

void KrovaPlayerApp::setServices(AppServices services)
{
    client = services.api;
    makePlayerParts = std::move(services.playerParts);
}

void KrovaPlayerApp::setPairingScreen(QQmlComponent *component)
{
    if (pairingComponent == component)
        return;
    pairingComponent = component;
    emit screenComponentsChanged();
}

void KrovaPlayerApp::setPlayerScreen(QQmlComponent *component)
{
    if (playerComponent == component)
        return;
    playerComponent = component;
    emit screenComponentsChanged();
}

void KrovaPlayerApp::componentComplete()
{
    QQuickItem::componentComplete();
    rebuild();
}

void KrovaPlayerApp::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange && value.window)
        applyApplicationFrame(value.window);
}

void KrovaPlayerApp::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (shown)
        shown->setSize(size());
}

QCoro::Task<> KrovaPlayerApp::stopInOrder()
{
    // With the pairing screen up, or no screen at all, the cast gives null and there is nothing to
    // wait for.
    if (auto *player = qobject_cast<PlayerScreen *>(shown.get()))
        co_await player->stopPlaying();
}

void KrovaPlayerApp::onPaired()
{
    _paired = true;
    requestRebuild();
}

void KrovaPlayerApp::onUnpaired()
{
    _paired = false;
    requestRebuild();
}

void KrovaPlayerApp::onRestart()
{
    ++playerGeneration;
    requestRebuild();
}

void KrovaPlayerApp::requestRebuild()
{
    if (rebuildPending)
        return;
    rebuildPending = true;
    // Queued because the caller may be a callback of the very screen that rebuild() destroys.
    QMetaObject::invokeMethod(this, &KrovaPlayerApp::rebuild, Qt::QueuedConnection);
}

void KrovaPlayerApp::rebuild()
{
    // Cleared first, so that a request made while the new screen is being built queues another
    // rebuild.
    rebuildPending = false;
    if (!client)
        return;
    // The client is asked only while the answer is unknown; from then on the callbacks decide it.
    if (!_paired)
        _paired = client->isPaired();
    // Generation 0 gives "player-0"; a restart makes it "player-1", which differs and so forces a
    // new player screen. The pairing key carries no generation, so a restart leaves a pairing
    // screen as it is.
    const QString key = *_paired ? QStringLiteral("player-%1").arg(playerGeneration) : pairingKey;
    if (key != shownKey || !shown)
        replaceScreen(key);
}

void KrovaPlayerApp::replaceScreen(const QString &key)
{
    // The old screen is disposed before its successor exists, as the callbacks
    // that asked for this have all returned by now.
    shown.reset();
    shown = createScreen(key);
    // A failed creation leaves the key empty, so screenKey() names no screen that is not there.
    shownKey = shown ? key : QString();
    emit screenChanged();
}

std::unique_ptr<QQuickItem> KrovaPlayerApp::createScreen(const QString &key)
{
    const bool player = key != pairingKey;
    QQmlComponent *component = player ? playerComponent.data() : pairingComponent.data();
    // `key` is captured by reference, so the setup has to run before this call returns.
    return createItem(component, qmlContext(this), [this, &key](QQuickItem *item) {
        if (auto *playerScreen = qobject_cast<PlayerScreen *>(item)) {
            playerScreen->setUp(
                key, [this] { onUnpaired(); }, [this] { onRestart(); },
                makePlayerParts ? makePlayerParts() : nullptr);
        } else if (auto *pairingScreen = qobject_cast<PairingScreen *>(item)) {
            pairingScreen->setUp(client, [this] { onPaired(); });
        }
        item->setParentItem(this);
        item->setSize(size());
    });
}

} // namespace krova
