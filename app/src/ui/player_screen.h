#pragma once

#include "api.h"

#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace krova {



// Shown while the device is paired; keyed "player-N", so a new key means a new
// screen. Asks the root to go back to pairing (onUnpaired) or to replace it by
// a fresh player screen (onRestart).
class PlayerScreen : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString screenKey READ screenKey CONSTANT)
public:
    explicit PlayerScreen(QQuickItem *parent = nullptr);

    void setUp(const QString &key, KrovaApi *api, std::function<void()> onUnpaired,
               std::function<void()> onRestart);

    [[nodiscard]] QString screenKey() const { return key; }
    [[nodiscard]] KrovaApi *api() const { return client; }

    Q_INVOKABLE void unpaired();
    Q_INVOKABLE void restart();

private:
    QString key;
    QPointer<KrovaApi> client;
    std::function<void()> onUnpaired;
    std::function<void()> onRestart;
};

} // namespace krova
