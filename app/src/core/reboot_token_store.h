#pragma once

#include "models.h"

#include <QPointer>
#include <QString>

namespace krova {

class KeyValueStore;

// The last reboot token the service sent, kept in the per-user store so that
// a request to reboot is acted on once, across restarts. Borrows the store,
// which may be null when its binding failed. UI thread.
class RebootTokenStore
{
public:
    static inline const QString key = QStringLiteral("krova.rebootToken");

    explicit RebootTokenStore(KeyValueStore *store);

    // Whether `token` asks for a reboot. The first token ever seen is kept and
    // asks for none; a greater one is kept and asks for one; any other changes
    // nothing. Throws StoreError when there is no store or it fails.
    [[nodiscard]] bool rebootDue(const JsonNumber &token);

private:
    QPointer<KeyValueStore> store;
};

} // namespace krova
