#include "wake_lock.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QPointer>

#include <qcoro/qcorodbuspendingcall.h>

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
    auto message = QDBusMessage::createMethodCall(service, path, interface,
                                                  QStringLiteral("UnInhibit"));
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
    const QDBusPendingReply<quint32> reply = co_await bus.asyncCall(message);
    if (!self)
        co_return;
    requestPending = false;
    if (reply.isError())
        throw WakeLockError(reply.error().message().toStdString());
    cookie = reply.value();
}

} // namespace krova
