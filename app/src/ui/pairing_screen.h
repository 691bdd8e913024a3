#pragma once

#include "api.h"

#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace krova {



// Shown while the device holds no token: takes the pairing code and, once the
// service accepts it, tells the root through onPaired.
class PairingScreen : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
public:
    explicit PairingScreen(QQuickItem *parent = nullptr);

    void setUp(KrovaApi *api, std::function<void()> onPaired);

    [[nodiscard]] KrovaApi *api() const { return client; }
    // Tells the root that pairing succeeded.
    Q_INVOKABLE void paired();

private:
    QPointer<KrovaApi> client;
    std::function<void()> onPaired;
};

} // namespace krova
