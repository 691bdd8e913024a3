#pragma once

#include "api.h"
#include "player_parts.h"

#include <QPointer>
#include <QQmlComponent>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace krova {

// What the root view hands to its screens: the one KrovaApi, for the pairing
// screen and to know whether the device is paired, and what makes each player
// screen's parts. Given by the entry; the composition root behind them
// outlives the root view.
struct AppServices
{
    KrovaApi *api = nullptr;
    PlayerPartsFactory playerParts;
};

// The root view: decides for the life of the process whether the pairing
// screen or the player screen fills the window, lending them the services.
// A screen lives as long as its identity key stays the same; changes asked for
// by the callbacks take effect together in one rebuild, later in the same turn
// of the event loop.
class KrovaPlayerApp : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQmlComponent *pairingScreen READ pairingScreen WRITE setPairingScreen NOTIFY
            screenComponentsChanged)
    Q_PROPERTY(QQmlComponent *playerScreen READ playerScreen WRITE setPlayerScreen NOTIFY
            screenComponentsChanged)
    Q_PROPERTY(QString screenKey READ screenKey NOTIFY screenChanged)
    Q_PROPERTY(QQuickItem *screen READ screen NOTIFY screenChanged)

public:
    explicit KrovaPlayerApp(QQuickItem *parent = nullptr);
    ~KrovaPlayerApp() override;

    // Set once, before the first build.
    void setServices(AppServices services);
    [[nodiscard]] KrovaApi *api() const { return client; }

    [[nodiscard]] QQmlComponent *pairingScreen() const { return pairingComponent; }
    void setPairingScreen(QQmlComponent *component);
    [[nodiscard]] QQmlComponent *playerScreen() const { return playerComponent; }
    void setPlayerScreen(QQmlComponent *component);

    [[nodiscard]] std::optional<bool> paired() const { return _paired; }
    [[nodiscard]] int generation() const { return playerGeneration; }
    // "player-N" while the player screen is up, "pairing" for the pairing screen.
    [[nodiscard]] QString screenKey() const { return shownKey; }
    [[nodiscard]] QQuickItem *screen() const { return shown.get(); }

    // Stops the player screen in order (see PlayerScreen::stopPlaying); the
    // screens stay as they are.
    QCoro::Task<> stopInOrder();

    Q_INVOKABLE void onPaired();
    Q_INVOKABLE void onUnpaired();
    Q_INVOKABLE void onRestart();

signals:
    void screenComponentsChanged();
    void screenChanged();

protected:
    void componentComplete() override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData &value) override;

private:
    void requestRebuild();
    void rebuild();
    void replaceScreen(const QString &key);
    std::unique_ptr<QQuickItem> createScreen(const QString &key);

    QPointer<KrovaApi> client;
    PlayerPartsFactory makePlayerParts;
    QPointer<QQmlComponent> pairingComponent;
    QPointer<QQmlComponent> playerComponent;
    std::optional<bool> _paired;
    int playerGeneration = 0;
    bool rebuildPending = false;
    QString shownKey;
    std::unique_ptr<QQuickItem> shown;
};

// The application frame's settings: title, the dark theme, US English.
void applyApplicationFrame(QQuickWindow *window);

} // namespace krova
