#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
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

// An inhibition asked of a session service over the session bus: one is held
// for the life of the service, so repeated enables are harmless, and it is
// released when the service goes.
class DBusInhibitor : public WakeLockService
{
    Q_OBJECT
public:
    ~DBusInhibitor() override;

    QCoro::Task<> enable() override;

protected:
    struct Calls
    {
        QString service;
        QString path;
        QString interface;
        QString inhibit;
        QVariantList arguments;
        QString release;
    };
    explicit DBusInhibitor(Calls calls, QObject *parent = nullptr);

private:
    Calls calls;
    std::optional<quint32> cookie;
    bool requestPending = false;
};

// The freedesktop screensaver's inhibition (X11 desktops, KDE).
class ScreenSaverInhibitor final : public DBusInhibitor
{
    Q_OBJECT
public:
    explicit ScreenSaverInhibitor(QObject *parent = nullptr);
};

// GNOME's session manager, which has no screensaver service: an inhibition
// of idleness, the one GNOME honours before it blanks and locks.
class GnomeSessionInhibitor final : public DBusInhibitor
{
    Q_OBJECT
public:
    explicit GnomeSessionInhibitor(QObject *parent = nullptr);
    // Whether the session bus has GNOME's session manager.
    [[nodiscard]] static bool available();
};

} // namespace krova
