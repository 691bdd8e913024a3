/*
 * Keeps the device token in memory and mirrors it in the key-value store, which openStore opens
 * before each use. Pairing state is read from memory alone, so loadToken must run before isPaired
 * can reflect a stored token.
 */
#include "api.h"

#include "errors.h"
#include "platform/key_value_store.h"

namespace krova {

KrovaApi::KrovaApi(KeyValueStore *keyValueStore, QObject *parent)
    : QObject(parent)
    , store(keyValueStore)
{
}

KeyValueStore &KrovaApi::openStore()
{
    // Also null once the store object has been destroyed, because the member is a QPointer.
    if (!store)
        throw StoreError("no key-value store is available");
    store->open();
    return *store;
}

void KrovaApi::loadToken()
{
    deviceToken = openStore().text(deviceTokenKey);
}

void KrovaApi::_saveToken(const QString &token)
{
    deviceToken = token;
    openStore().setText(deviceTokenKey, token);
}

void KrovaApi::clearToken()
{
    deviceToken.reset();
    KeyValueStore &settings = openStore();
    settings.remove(deviceTokenKey);
    settings.remove(screenNameKey);
}

bool KrovaApi::isPaired() const
{
    return deviceToken.has_value() && !deviceToken->isEmpty();
}

} // namespace krova
