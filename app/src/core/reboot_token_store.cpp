/*
 * Turns a rising token into a single reboot request by comparing it with the number stored under
 * one key.
 */
#include "reboot_token_store.h"

#include "errors.h"
#include "key_value_store.h"

namespace krova {

RebootTokenStore::RebootTokenStore(KeyValueStore *keyValueStore)
    : store(keyValueStore)
{ }

bool RebootTokenStore::rebootDue(const JsonNumber &token)
{
    if (!store)
        throw StoreError("no key-value store is available");
    store->open();
    const double value = token.toDouble();
    const std::optional<double> stored = store->number(key);
    if (!stored) {
        store->setNumber(key, value);
        return false;
    }
    if (value > *stored) {
        // Stored before returning: with 5 kept, 6 gives true once and false after the restart.
        store->setNumber(key, value);
        return true;
    }
    return false;
}

} // namespace krova
