#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

namespace krova {

class KeyValueStore;

// The screen service client. Holds the device token in memory and makes every
// request to the service. One instance per run, owned by the root view and lent
// to the screens, the controller and the item views.
class KrovaApi : public QObject
{
    Q_OBJECT
public:
    static inline const QString deviceTokenKey = QStringLiteral("krova.deviceToken");
    static inline const QString screenNameKey = QStringLiteral("krova.screenName");
    static inline const QString rebootTokenKey = QStringLiteral("krova.rebootToken");

    // `store` is the per-user key-value store bound at start-up; it may be null
    // when its binding failed, and then every store operation fails.
    explicit KrovaApi(KeyValueStore *store, QObject *parent = nullptr);

    // Sets the token from the store (none when absent; a stored empty text is kept).
    void loadToken();
    // Forgets the token in memory at once, then removes it and the screen name
    // from the store. The reboot token stays.
    void clearToken();
    // True when a token of at least one character is held. Reads memory only.
    [[nodiscard]] bool isPaired() const;

    // The store, opened on first use; throws StoreError when there is none.
    [[nodiscard]] KeyValueStore &openStore();

private:
    friend class KrovaApiTestAccess;

    // Called by pairing: memory first, then the store.
    void _saveToken(const QString &token);

    QPointer<KeyValueStore> store;
    std::optional<QString> deviceToken;
};

} // namespace krova
