/*
 * Plays small scripts against ScreenPower on a manual clock and compares the power requests it
 * makes with the expected ones, step by step. update() tells it whether there are items to play
 * and when to wake, resumed() reports a resume, and advancing the clock fires its timers. PowerLog
 * records what reaches the power control. A last test checks that the timers go away with the
 * object.
 */
#include "power.h"
#include "screen_power.h"
#include "support/manual_scheduler.h"
#include "support/power_log.h"

#include <QDateTime>
#include <QTest>

using namespace krova;
using namespace krova::test;
using namespace std::chrono_literals;

namespace {

std::optional<DateTime> dateTime(const QString &text)
{
    return parseIso8601(text);
}

} // namespace

class TestScreenPower : public QObject
{
    Q_OBJECT

private slots:
    // A script: a line "> what" does something, the lines after it are the
    // power requests that follow, all of them and in order. What can be done:
    // "play" (items to play), "empty" or "empty <wake time>", "resume", and
    // "+<n>ms" (the clock moves on).
    void decides_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addRow("playing keeps awake every 30 s") << QStringList { "> play", "awake",
            "no wake", "> +29999ms", "> +1ms", "awake", "> +30000ms", "awake", "> play" };
        QTest::addRow("an empty program sleeps after 20 s and not before")
            << QStringList { "> empty 2030-01-02T07:00:00Z", "not awake",
                   "wake at 2030-01-02T07:00:00Z", "> +19999ms", "> +1ms", "sleep",
                   // Asleep, nothing is kept awake, nor put to sleep again.
                   "> +60000ms" };
        // The 30 s beat is not restarted by "play": the items return at 10 s, yet the last "awake"
        // comes at 10 + 15 + 5 = 30 s on the clock. The sleep due at 20 s does not come.
        QTest::addRow("items coming back within 20 s cancel the sleep")
            << QStringList { "> empty", "not awake", "no wake", "> +10000ms", "> play", "awake",
                   "no wake", "> +15000ms", "> +5000ms", "awake" };
        QTest::addRow("items coming back after the sleep wake the display")
            << QStringList { "> empty", "not awake", "no wake", "> +20000ms", "sleep", "> play",
                   "awake", "no wake" };
        // While the program stays empty, only a changed wake time is sent, without a second "not
        // awake". Going back to playing sends both requests again, even though the wake time is
        // already cleared.
        QTest::addRow("the wake time is armed, replaced and cleared")
            << QStringList { "> empty 2030-01-02T07:00:00Z", "not awake",
                   "wake at 2030-01-02T07:00:00Z", "> empty 2030-01-03T08:30:00Z",
                   "wake at 2030-01-03T08:30:00Z", "> empty", "no wake", "> play", "awake",
                   "no wake" };
        QTest::addRow("a resume asserts awake only when awake") << QStringList { "> resume",
            "> play", "awake", "no wake", "> resume", "awake", "> empty", "not awake", "no wake",
            "> resume", "> +20000ms", "sleep", "> resume" };
    }
    void decides()
    {
        QFETCH(QStringList, script);
        ManualScheduler clock;
        PowerLog power;
        ScreenPower screenPower(power, clock);
        // No value yet, which differs from false: before the first update() it is neither awake
        // nor not awake.
        QVERIFY(!screenPower.awake());
        for (qsizetype line = 0; line < script.size();) {
            const QString step = script[line].mid(2);
            QVERIFY2(script[line].startsWith("> "), qPrintable(script[line]));
            QStringList expected;
            // Collects the requests up to the next "> " line. This also moves the outer loop on,
            // which has no increment of its own.
            for (++line; line < script.size() && !script[line].startsWith("> "); ++line)
                expected << script[line];
            if (step == "play") {
                screenPower.update(true, std::nullopt);
            } else if (step.startsWith("empty")) {
                // Skips "empty " with its blank. For a bare "empty" position 6 is past the end, so
                // the result is empty and no wake time is passed.
                const QString wake = step.mid(6);
                screenPower.update(false, wake.isEmpty() ? std::nullopt : dateTime(wake));
            } else if (step == "resume") {
                screenPower.resumed();
            } else {
                QVERIFY2(step.startsWith('+') && step.endsWith("ms"), qPrintable(step));
                // "+29999ms" loses its sign and its last two characters, leaving 29999.
                clock.advance(std::chrono::milliseconds(step.mid(1).chopped(2).toLongLong()));
            }
            QCOMPARE(power.take(), expected);
            if (step == "play")
                QCOMPARE(screenPower.awake(), std::optional<bool>(true));
            else if (step.startsWith("empty"))
                QCOMPARE(screenPower.awake(), std::optional<bool>(false));
        }
    }

    // Its timers end with it: no request reaches the power control afterwards.
    void stopsWithItsScreen()
    {
        ManualScheduler clock;
        PowerLog power;
        {
            ScreenPower screenPower(power, clock);
            screenPower.update(false, std::nullopt);
            // The repeating 30 s timer and the 20 s countdown to sleep.
            QCOMPARE(clock.activeTimers(), 2);
        }
        QCOMPARE(clock.activeTimers(), 0);
        // Drops the requests made while the object lived, so the check below sees just later ones.
        // One minute is longer than both timers.
        power.take();
        clock.advance(1min);
        QVERIFY(power.calls.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestScreenPower)
#include "tst_screen_power.moc"
