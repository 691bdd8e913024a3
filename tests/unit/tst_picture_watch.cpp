/*
 * Replays scripts of player reports and passing time against a PictureWatch and compares the
 * failures it reports, kind and moment, with an expected list. Each step either calls the watch or
 * moves a ManualScheduler, so minutes of play pass without real waiting and a limit can be met to
 * the millisecond. The watch answers through a callback, which notes the failure with the time
 * elapsed on that clock. A second test lets the callback destroy the watch.
 */
#include "picture_watch.h"
#include "support/manual_scheduler.h"

#include <QTest>

using namespace krova;
using namespace krova::test;
using namespace std::chrono_literals;

namespace {

// The expected times in the rows are worked out from these two limits, so changing either one
// means recalculating them: a last move at 19999 gives 19999 + 8000 = 27999.
constexpr auto firstPicture = 20s;
constexpr auto frozen = 8s;

QString nameOf(PictureWatch::Failure failure)
{
    return failure == PictureWatch::Failure::NoPicture ? QStringLiteral("no picture")
                                                       : QStringLiteral("stopped");
}

// `times` steps of a picture that moves every `period` milliseconds.
QStringList playing(int times, int period = 1000)
{
    QStringList steps;
    // The move comes before the wait, so the script ends one full period after the last move:
    // playing(2) moves at 0 and 1000 and ends at 2000.
    for (int i = 0; i < times; ++i)
        steps << QStringLiteral("move") << QStringLiteral("wait %1").arg(period);
    return steps;
}

} // namespace

class TestPictureWatch : public QObject
{
    Q_OBJECT

private slots:
    // Each row feeds the watch a script of what the player reports and of how
    // time passes, and lists every failure as "kind@ms" of elapsed time.
    // "wall N" steps the wall clock by N ms and nothing else.
    void decidesWhenThePictureFailed_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QStringList>("failures");

        QTest::addRow("no picture after the load")
            << QStringList { "load", "wait 19999" } + QStringList { "wait 1", "wait 60000" }
            << QStringList { "no picture@20000" };
        QTest::addRow("first move just in time, then still") << QStringList { "load", "wait 19999",
            "move", "wait 60000" } << QStringList { "stopped@27999" };
        QTest::addRow("keeps moving") << QStringList { "load" } + playing(90) << QStringList {};
        // Runs for 5 x 7999 = 39995 ms, well past the first picture's limit, and each gap ends 1
        // ms short of a standstill.
        QTest::addRow("moves each time just within the limit")
            << QStringList { "load" } + playing(5, 7999) << QStringList {};
        // Looked at first when the first picture's limit runs out.
        QTest::addRow("stands still after it moved")
            << QStringList { "load", "wait 1000" } + playing(2) + QStringList { "wait 60000" }
            << QStringList { "stopped@20000" };
        QTest::addRow("paused before the first picture")
            << QStringList { "pause", "load", "wait 600000" } << QStringList {};
        // Resuming grants a full standstill limit from that moment: 60000 + 8000 = 68000. The move
        // before the pause still counts as the first picture, or the result would be "no
        // picture@80000".
        QTest::addRow("paused while playing, then resumed and still")
            << QStringList { "load", "move", "pause", "wait 60000", "resume", "wait 60000" }
            << QStringList { "stopped@68000" };
        // The 15 s before the pause are not carried over: the resume at 30000 starts a whole 20 s
        // again, which gives 50000.
        QTest::addRow("paused and resumed before the first picture")
            << QStringList { "load", "wait 15000", "pause", "wait 15000", "resume", "wait 60000" }
            << QStringList { "no picture@50000" };
        QTest::addRow("held at the end")
            << QStringList { "load", "move", "stop", "idle", "wait 600000" } << QStringList {};
        // The second load at 7000 forgets the earlier move, so the longer limit applies again:
        // 7000 + 20000 = 27000.
        QTest::addRow("a new load is watched afresh") << QStringList { "load", "move", "wait 7000",
            "load", "wait 60000" } << QStringList { "no picture@27000" };
        QTest::addRow("fails once per load, and again after the next")
            << QStringList { "load", "wait 60000", "idle", "load", "wait 60000" }
            << QStringList { "no picture@20000", "no picture@80000" };
        QTest::addRow("moves before any load")
            << QStringList { "move", "wait 600000", "idle" } << QStringList {};

        // The wall clock steps (NTP on a board without a clock of its own)
        // between the last move and the watch's next look: no standstill, and
        // none hidden.
        for (const int step : { 3'600'000, -3'600'000 }) {
            const QString wall = QStringLiteral("wall %1").arg(step);
            const char *way = step > 0 ? "forward" : "back";
            // The last move is at 19000 and the first look at 20000, with the wall clock step
            // between them. In steady time the picture has then stood still for 1 s, so the
            // failure comes at 19000 + 8000 = 27000.
            QTest::addRow("wall clock an hour %s while it plays", way) << QStringList { "load",
                "wait 19000", "move", wall, "wait 60000" } << QStringList { "stopped@27000" };
            QTest::addRow("wall clock an hour %s before the first picture", way)
                << QStringList { "load", "wait 10000", wall, "wait 60000" }
                << QStringList { "no picture@20000" };
            QTest::addRow("wall clock an hour %s while paused", way) << QStringList {
                "load", "move", "pause", wall, "wait 30000", "resume", "wait 60000"
            } << QStringList { "stopped@38000" };
        }
    }

    void decidesWhenThePictureFailed()
    {
        QFETCH(QStringList, script);
        QFETCH(QStringList, failures);

        ManualScheduler clock;
        const SteadyInstant start = clock.steadyNow();
        QStringList seen;
        // The callback holds references to clock, start and seen, so these are declared before the
        // watch and outlive it.
        PictureWatch watch(clock, firstPicture, frozen, [&](PictureWatch::Failure failure) {
            const auto at
                = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steadyNow() - start);
            seen << QStringLiteral("%1@%2").arg(nameOf(failure)).arg(at.count());
        });
        for (const QString &step : std::as_const(script)) {
            const QStringList words = step.split(u' ');
            const QString &verb = words.first();
            if (verb == QLatin1String("load"))
                watch.loadAccepted();
            else if (verb == QLatin1String("move"))
                watch.positionMoved();
            else if (verb == QLatin1String("pause"))
                watch.setPaused(true);
            else if (verb == QLatin1String("resume"))
                watch.setPaused(false);
            else if (verb == QLatin1String("stop"))
                watch.stop();
            else if (verb == QLatin1String("wait"))
                clock.advance(std::chrono::milliseconds(words.at(1).toInt()));
            else if (verb == QLatin1String("wall"))
                clock.stepWallClock(std::chrono::milliseconds(words.at(1).toInt()));
            else if (verb == QLatin1String("idle"))
                QVERIFY2(!watch.isWatching() && clock.activeTimers() == 0, qPrintable(step));
            else
                QFAIL(qPrintable(QStringLiteral("unknown step: ") + step));
            // One timer at a time, never one per frame.
            QVERIFY(clock.activeTimers() <= 1);
        }
        QCOMPARE(seen, failures);
    }

    // The listener of a failure may destroy the watch.
    void failureMayDestroyTheWatch()
    {
        ManualScheduler clock;
        int failures = 0;
        // Declared empty first, so that the callback can capture the pointer by reference before
        // there is a watch to own.
        std::unique_ptr<PictureWatch> watch;
        watch = std::make_unique<PictureWatch>(
            clock, firstPicture, frozen, [&](PictureWatch::Failure) {
                // Counted before the reset, because destroying the watch may destroy this callback
                // and its captures with it.
                ++failures;
                watch.reset();
            });
        watch->loadAccepted();
        clock.advance(firstPicture);
        QCOMPARE(failures, 1);
        QVERIFY(!watch);
        QCOMPARE(clock.activeTimers(), 0);
    }
};

QTEST_GUILESS_MAIN(TestPictureWatch)
#include "tst_picture_watch.moc"
