/*
 * Asks a session service over D-Bus to keep the session awake and withdraws the request on
 * destruction. The two subclasses only fill in a table of names and arguments; the base class
 * builds its calls from it. The cookie ties the calls together: enable() stores it from the reply
 * and the destructor sends it back.
 */
#include "wake_lock.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <memory>
#include <qcoro/qcorosignal.h>

namespace krova {

namespace {
const QString screenSaver = QStringLiteral("org.freedesktop.ScreenSaver");
const QString sessionManager = QStringLiteral("org.gnome.SessionManager");
const QString application = QStringLiteral("krova player");
const QString reason = QStringLiteral("showing signage content");
// GNOME's flag for "the session must not go idle".
constexpr quint32 inhibitIdle = 8;
} // namespace

DBusInhibitor::DBusInhibitor(Calls inhibitorCalls, QObject *parent)
    : WakeLockService(parent)
    , calls(std::move(inhibitorCalls))
{ }

ScreenSaverInhibitor::ScreenSaverInhibitor(QObject *parent)
    : DBusInhibitor(
        { screenSaver, QStringLiteral("/org/freedesktop/ScreenSaver"), screenSaver,
            QStringLiteral("Inhibit"), { application, reason }, QStringLiteral("UnInhibit") },
        parent)
{ }

// D-Bus distinguishes argument types, hence the explicit quint32 for the zero: a plain int would
// travel as a signed value.
GnomeSessionInhibitor::GnomeSessionInhibitor(QObject *parent)
    : DBusInhibitor({ sessionManager, QStringLiteral("/org/gnome/SessionManager"), sessionManager,
                        QStringLiteral("Inhibit"), { application, quint32(0), reason, inhibitIdle },
                        QStringLiteral("Uninhibit") },
        parent)
{ }

bool GnomeSessionInhibitor::available()
{
    auto bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface()
        && bus.interface()->isServiceRegistered(sessionManager).value();
}

DBusInhibitor::~DBusInhibitor()
{
    // Without a cookie there is no granted inhibition to name in a release call.
    if (!cookie)
        return;
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    auto message
        = QDBusMessage::createMethodCall(calls.service, calls.path, calls.interface, calls.release);
    message << *cookie;
    bus.call(message, QDBus::NoBlock);
}

QCoro::Task<> DBusInhibitor::enable()
{
    // At most one request is in flight and one cookie held; a second cookie would overwrite the
    // first, which could then no longer be released.
    if (cookie || requestPending)
        co_return;
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        throw WakeLockError("no session bus");
    auto message
        = QDBusMessage::createMethodCall(calls.service, calls.path, calls.interface, calls.inhibit);
    message.setArguments(calls.arguments);

    requestPending = true;
    // The object may be deleted while the coroutine is suspended. This pointer then turns null,
    // and no member may be touched after the wait until it has been checked.
    QPointer<DBusInhibitor> self(this);
    // The watcher is ours rather than the inhibitor's, so it outlives it.
    const auto watcher = std::make_unique<QDBusPendingCallWatcher>(bus.asyncCall(message));
    if (!watcher->isFinished())
        co_await qCoro(watcher.get(), &QDBusPendingCallWatcher::finished);
    if (!self)
        co_return;
    const QDBusPendingReply<quint32> reply = *watcher;
    // Cleared before a possible throw, so that enable() can be tried again after a refusal.
    requestPending = false;
    if (reply.isError())
        throw WakeLockError(reply.error().message().toStdString());
    cookie = reply.value();
}

} // namespace krova
