#include "power.h"
#include "wake_lock.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QTest>
#include <qcoro/qcorotask.h>

using namespace krova;

namespace {

class CountingWakeLock final : public WakeLockService
{
public:
    QCoro::Task<> enable() override
    {
        ++enables;
        if (refuse)
            throw WakeLockError("refused");
        co_return;
    }
    int enables = 0;
    bool refuse = false;
};

// Stands in for the desktop's screensaver on a private session bus.
class FakeScreenSaver : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public slots:
    uint Inhibit(const QString &application, const QString &reason)
    {
        inhibits.append(application + ": " + reason);
        return 42;
    }
    void UnInhibit(uint cookie) { released.append(cookie); }

public:
    QStringList inhibits;
    QList<uint> released;
};

// QCoro::waitFor never returns when the task throws, so catch inside.
bool failsWithWakeLockError(QCoro::Task<> task)
{
    bool failed = false;
    QCoro::waitFor([](QCoro::Task<> inner, bool &flag) -> QCoro::Task<> {
        try {
            co_await std::move(inner);
        } catch (const WakeLockError &) {
            flag = true;
        }
    }(std::move(task), failed));
    return failed;
}

} // namespace

class TestPower : public QObject
{
    Q_OBJECT

private slots:
    void setAwakeEnablesWhateverItsArgument()
    {
        CountingWakeLock wakeLock;
        QCoro::waitFor(DevicePower::setAwake(&wakeLock, true));
        QCoro::waitFor(DevicePower::setAwake(&wakeLock, false));
        QCOMPARE(wakeLock.enables, 2);
    }

    void failuresStaySilent()
    {
        CountingWakeLock wakeLock;
        wakeLock.refuse = true;
        QCoro::waitFor(DevicePower::setAwake(&wakeLock, true));
        QCoro::waitFor(DevicePower::setAwake(nullptr, true));
        QCOMPARE(wakeLock.enables, 1);
    }

    void rebootIsNotCarriedOut() { QCOMPARE(QCoro::waitFor(DevicePower::reboot()), false); }

    void screenSaverIsInhibitedOnce()
    {
        auto bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            QSKIP("no session bus (run under dbus-run-session)");
        FakeScreenSaver screenSaver;
        QVERIFY(bus.registerObject(
            "/org/freedesktop/ScreenSaver", &screenSaver, QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService("org.freedesktop.ScreenSaver"));
        {
            ScreenSaverInhibitor inhibitor;
            QCoro::waitFor(DevicePower::setAwake(&inhibitor, true));
            QCoro::waitFor(DevicePower::setAwake(&inhibitor, true));
            QCOMPARE(screenSaver.inhibits.size(), 1);
            QVERIFY(screenSaver.inhibits[0].startsWith("krova player: "));
        }
        QTRY_COMPARE(screenSaver.released, QList<uint> { 42 });
        bus.unregisterService("org.freedesktop.ScreenSaver");
        bus.unregisterObject("/org/freedesktop/ScreenSaver");
    }

    void missingScreenSaverIsSwallowed()
    {
        // Nobody provides the service on this bus (or there is no bus at all):
        // the inhibitor says so, and DevicePower keeps it to itself.
        ScreenSaverInhibitor inhibitor;
        QVERIFY(failsWithWakeLockError(inhibitor.enable()));
        QCoro::waitFor(DevicePower::setAwake(&inhibitor, true));
    }
};

QTEST_GUILESS_MAIN(TestPower)
#include "tst_power.moc"
