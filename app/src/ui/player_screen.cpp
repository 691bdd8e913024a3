#include "player_screen.h"

#include "api.h"

namespace krova {

PlayerScreen::PlayerScreen(QQuickItem *parent)
    : QQuickItem(parent)
{
}

void PlayerScreen::setUp(const QString &screenKey, KrovaApi *api,
                         std::function<void()> unpairedCallback,
                         std::function<void()> restartCallback)
{
    key = screenKey;
    client = api;
    onUnpaired = std::move(unpairedCallback);
    onRestart = std::move(restartCallback);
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
