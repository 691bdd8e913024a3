#include "wake_lock.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <memory>
#include <qcoro/qcorosignal.h>

namespace krova {

namespace {
const QString service = QStringLiteral("org.freedesktop.ScreenSaver");
const QString path = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString interface = QStringLiteral("org.freedesktop.ScreenSaver");
} // namespace

ScreenSaverInhibitor::~ScreenSaverInhibitor()
{
    if (!cookie)
        return;
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    auto message
        = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("UnInhibit"));
    message << *cookie;
    bus.call(message, QDBus::NoBlock);
}

QCoro::Task<> ScreenSaverInhibitor::enable()
{
    if (cookie || requestPending)
        co_return;
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        throw WakeLockError("no session bus");
    auto message
        = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Inhibit"));
    message << QStringLiteral("krova player") << QStringLiteral("showing signage content");

    requestPending = true;
    QPointer<ScreenSaverInhibitor> self(this);
    // The watcher is ours rather than the inhibitor's, so it outlives it.
    const auto watcher = std::make_unique<QDBusPendingCallWatcher>(bus.asyncCall(message));
    if (!watcher->isFinished())
        co_await qCoro(watcher.get(), &QDBusPendingCallWatcher::finished);
    if (!self)
        co_return;
    const QDBusPendingReply<quint32> reply = *watcher;
    requestPending = false;
    if (reply.isError())
        throw WakeLockError(reply.error().message().toStdString());
    cookie = reply.value();
}

} // namespace krova
