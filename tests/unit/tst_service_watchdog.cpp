#include "service_watchdog.h"
#include "support/manual_scheduler.h"

#include <QSignalSpy>
#include <QTest>

using namespace krova;
using namespace std::chrono_literals;
using krova::test::ManualScheduler;

namespace {

class FakeManager final : public ServiceManagerLink
{
public:
    bool listens = true;
    std::chrono::microseconds timeout = 30s;
    QStringList sent;

    [[nodiscard]] bool listening() const override { return listens; }
    [[nodiscard]] std::chrono::microseconds watchdogTimeout() const override { return timeout; }
    void notify(const char *state) override { sent.append(QString::fromLatin1(state)); }
};

// A watchdog, the clock it runs on, and what it asked of the window.
struct Fixture
{
    ManualScheduler clock;
    FakeManager manager;
    std::unique_ptr<ServiceWatchdog> watchdog;
    std::unique_ptr<QSignalSpy> wanted;

    explicit Fixture(bool listens = true, std::chrono::microseconds timeout = 30s)
    {
        manager.listens = listens;
        manager.timeout = timeout;
        watchdog = std::make_unique<ServiceWatchdog>(clock, manager);
        wanted = std::make_unique<QSignalSpy>(watchdog.get(), &ServiceWatchdog::frameWanted);
    }
};

} // namespace

class TestServiceWatchdog : public QObject
{
    Q_OBJECT

private slots:
    void readyAfterTheFirstFrameThenOnePingPerPresentedFrame()
    {
        Fixture f;
        f.watchdog->framePresented(); // a frame nobody asked for yet
        f.watchdog->start();
        QCOMPARE(f.wanted->count(), 1);
        QVERIFY(f.manager.sent.isEmpty());

        f.watchdog->framePresented();
        QCOMPARE(f.manager.sent, QStringList { "READY=1" });
        // Frames in between (a video, a cross-fade) are no pings of their own.
        f.watchdog->framePresented();
        f.clock.advance(14'999ms);
        QCOMPARE(f.wanted->count(), 1);
        QCOMPARE(f.manager.sent, QStringList { "READY=1" });

        // Half the timeout: one frame asked for, one ping once it is shown.
        f.clock.advance(1ms);
        QCOMPARE(f.wanted->count(), 2);
        QCOMPARE(f.manager.sent, QStringList { "READY=1" });
        f.watchdog->framePresented();
        f.watchdog->framePresented();
        QCOMPARE(f.manager.sent, (QStringList { "READY=1", "WATCHDOG=1" }));

        for (int tick = 0; tick < 3; ++tick) {
            f.clock.advance(15s);
            f.watchdog->framePresented();
        }
        QCOMPARE(f.wanted->count(), 5);
        QCOMPARE(f.manager.sent.count(QStringLiteral("WATCHDOG=1")), 4);
    }

    void noFrameNoPing()
    {
        Fixture f(true, 4s);
        f.watchdog->start();
        f.watchdog->framePresented();
        f.clock.advance(2s);
        QCOMPARE(f.wanted->count(), 2);
        // The frame does not come before the next tick, nor after it.
        f.clock.advance(2s);
        f.clock.advance(2s);
        QCOMPARE(f.wanted->count(), 4);
        QCOMPARE(f.manager.sent, QStringList { "READY=1" });
        // The render loop comes back: the next frame pings again.
        f.watchdog->framePresented();
        QCOMPARE(f.manager.sent, (QStringList { "READY=1", "WATCHDOG=1" }));
    }

    void withoutWatchdogOnlyReadiness()
    {
        Fixture f(true, 0s);
        f.watchdog->start();
        f.watchdog->framePresented();
        QCOMPARE(f.manager.sent, QStringList { "READY=1" });
        QCOMPARE(f.clock.activeTimers(), 0);
        f.clock.advance(1h);
        QCOMPARE(f.wanted->count(), 1);
    }

    void nobodyListeningNothingHappens()
    {
        Fixture f(false);
        f.watchdog->start();
        f.watchdog->framePresented();
        f.watchdog->stopping();
        QCOMPARE(f.wanted->count(), 0);
        QVERIFY(f.manager.sent.isEmpty());
        QCOMPARE(f.clock.activeTimers(), 0);
        QVERIFY(!f.watchdog->isReady());
    }

    void stoppingEndsThePings()
    {
        Fixture f(true, 2s);
        f.watchdog->start();
        f.watchdog->framePresented();
        f.clock.advance(1s);
        f.watchdog->stopping();
        f.watchdog->framePresented(); // the frame asked for before the stop
        f.clock.advance(10s);
        QCOMPARE(f.manager.sent, (QStringList { "READY=1", "STOPPING=1" }));
        QCOMPARE(f.clock.activeTimers(), 0);
    }
};

QTEST_GUILESS_MAIN(TestServiceWatchdog)
#include "tst_service_watchdog.moc"
