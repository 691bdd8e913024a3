#include "api.h"
#include "disk_queue.h"
#include "http_client.h"
#include "play_journal.h"
#include "program_store.h"
#include "support/fake_store.h"
#include "support/manual_scheduler.h"
#include "unpairing.h"

#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorosignal.h>

using namespace krova;
using namespace krova::test;
using namespace std::chrono_literals;

namespace {

// Posts that end when the test says so; what the screen asked of them, in order.
class Posts : public QObject
{
    Q_OBJECT
public:
    PendingPlays plays()
    {
        return { [this] { calls << "flush"; },
            [this](std::chrono::milliseconds limit) { return settled(limit); } };
    }
    QCoro::Task<> settled(std::chrono::milliseconds limit)
    {
        calls << QStringLiteral("settled within %1 ms").arg(limit.count());
        if (!done)
            co_await qCoro(this, &Posts::answered);
    }
    void answer()
    {
        done = true;
        emit answered();
    }

    QStringList calls;
    bool done = false;

signals:
    void answered();
};

// A paired screen's token, journal and stored program, and an unpairing of them.
struct Rig
{
    FakeStore store;
    HttpClient http { QSslConfiguration::defaultConfiguration() };
    KrovaApi api { &store, TrustConfig(QStringLiteral("https://service.invalid"), {}), http };
    ManualScheduler clock;
    QTemporaryDir data;
    DiskQueue disk { DiskQueue::Mode::Manual };
    PlayJournal journal { data.path(), clock, disk };
    DiskQueue programDisk;
    ProgramStore programs { data.path(), programDisk };
    Posts posts;
    QByteArray tag = tokenTagOf(QStringLiteral("tok"));
    std::unique_ptr<Unpairing> unpairing;
    std::optional<bool> outcome;

    Rig()
    {
        store.values.insert(KrovaApi::deviceTokenKey, QStringLiteral("tok"));
        api.loadToken();
        journal.append(PlayEvent { "m", "An item", "file", PlayTime(1'740'810'600s), 10'000 }, tag);
        programs.save(Program::fromJson(nlohmann::json::object({ { "revision", 1 } })), tag);
        unpairing = std::make_unique<Unpairing>(posts.plays(), &api, &journal, &programs, clock);
    }
    // A sender ends its own wait in the end, as the uploader does at its limit;
    // a wait left hanging would outlive the test. Signal waits resume from the
    // event loop.
    ~Rig()
    {
        unpairing.reset();
        posts.answer();
        QCoreApplication::processEvents();
    }
    static QCoro::Task<> runInto(Unpairing &unpairing, std::optional<bool> &outcome)
    {
        outcome = co_await unpairing.run();
    }
    void start() { runInto(*unpairing, outcome); }
    [[nodiscard]] bool tokenStored() const
    {
        return store.values.contains(KrovaApi::deviceTokenKey);
    }
    [[nodiscard]] bool programStored() const { return programs.load(tag) != nullptr; }
};

} // namespace

class TestUnpairing : public QObject
{
    Q_OBJECT

private slots:
    // The plays recorded under the token go out before it is cleared, for
    // 2 s at most; then token, journal and program go, and only then is the
    // screen unpaired.
    void postsThePlaysFirst_data()
    {
        QTest::addColumn<bool>("serviceAnswers");
        QTest::addRow("the service answers") << true;
        QTest::addRow("the service is silent") << false;
    }
    void postsThePlaysFirst()
    {
        QFETCH(bool, serviceAnswers);
        Rig rig;
        rig.start();
        QCOMPARE(rig.posts.calls, (QStringList { "flush", "settled within 2000 ms" }));
        QVERIFY(!rig.outcome);
        QVERIFY(rig.tokenStored());
        QCOMPARE(rig.journal.size(), 1);

        if (serviceAnswers) {
            rig.clock.advance(1s);
            QVERIFY(!rig.outcome);
            rig.posts.answer();
        } else {
            rig.clock.advance(Unpairing::postWait - 1ms);
            QVERIFY(!rig.outcome);
            QVERIFY(rig.tokenStored());
            rig.clock.advance(1ms);
        }
        QTRY_VERIFY(rig.outcome);
        QCOMPARE(*rig.outcome, true);
        QVERIFY(!rig.tokenStored());
        QVERIFY(!rig.api.isPaired());
        QVERIFY(rig.journal.isEmpty());
        QVERIFY(!rig.programStored());
        // A late answer changes nothing.
        rig.posts.answer();
        rig.clock.advance(10s);
        QCOMPARE(rig.posts.calls.size(), 2);
    }

    // A token that stays stored keeps what was recorded under it.
    void failedTokenClearKeepsEverything()
    {
        Rig rig;
        rig.store.failingKeys << KrovaApi::deviceTokenKey;
        rig.posts.done = true;
        rig.start();
        QTRY_VERIFY(rig.outcome);
        QCOMPARE(*rig.outcome, false);
        QVERIFY(rig.tokenStored());
        QCOMPARE(rig.journal.size(), 1);
        QVERIFY(rig.programStored());
    }

    // Without plays to wait for, the unpairing goes on at once.
    void nothingToPost()
    {
        Rig rig;
        rig.unpairing = std::make_unique<Unpairing>(
            PendingPlays {}, &rig.api, &rig.journal, &rig.programs, rig.clock);
        rig.start();
        QTRY_VERIFY(rig.outcome);
        QCOMPARE(*rig.outcome, true);
        QVERIFY(!rig.tokenStored());
        QVERIFY(rig.journal.isEmpty());
    }

    // An unpairing whose screen went while the plays were posted clears nothing.
    void goneWhileWaitingClearsNothing()
    {
        Rig rig;
        rig.start();
        rig.unpairing.reset();
        rig.clock.advance(Unpairing::postWait);
        QTRY_VERIFY(rig.outcome);
        QCOMPARE(*rig.outcome, false);
        QVERIFY(rig.tokenStored());
        QCOMPARE(rig.journal.size(), 1);
        QVERIFY(rig.programStored());
    }
};

QTEST_GUILESS_MAIN(TestUnpairing)
#include "tst_unpairing.moc"
