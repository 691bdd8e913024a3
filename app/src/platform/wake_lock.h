#pragma once

#include <QObject>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>

namespace krova {

class WakeLockError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Keeps the display from sleeping while enabled.
class WakeLockService : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Completes once the platform has answered; throws WakeLockError on refusal.
    virtual QCoro::Task<> enable() = 0;
};

// The freedesktop screensaver inhibition over the session bus. One inhibition
// is held for the life of the service, so repeated enables are harmless.
class ScreenSaverInhibitor final : public WakeLockService
{
    Q_OBJECT
public:
    using WakeLockService::WakeLockService;
    ~ScreenSaverInhibitor() override;

    QCoro::Task<> enable() override;

private:
    std::optional<quint32> cookie;
    bool requestPending = false;
};

} // namespace krova
