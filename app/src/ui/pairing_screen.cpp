#include "pairing_screen.h"

#include "api.h"

namespace krova {

PairingScreen::PairingScreen(QQuickItem *parent)
    : QQuickItem(parent)
{
}

void PairingScreen::setUp(KrovaApi *api, std::function<void()> pairedCallback)
{
    client = api;
    onPaired = std::move(pairedCallback);
}

void PairingScreen::paired()
{
    if (onPaired)
        onPaired();
}

} // namespace krova
