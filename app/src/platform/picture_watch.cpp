/*
 * Turns reports of loads, movement and pauses into failures. loadAccepted() arms the one timer;
 * movement only stamps `lastMove`. When the timer fires, check() compares the age of that stamp
 * with the limit and either arms again or stops and reports.
 */
#include "picture_watch.h"

namespace krova {

PictureWatch::PictureWatch(Scheduler &scheduler, std::chrono::milliseconds firstPicture,
    std::chrono::milliseconds frozen, std::function<void(Failure)> failed)
    : scheduler(scheduler)
    , firstPictureLimit(firstPicture)
    , frozenLimit(frozen)
    , failed(std::move(failed))
{ }

void PictureWatch::loadAccepted()
{
    watching = true;
    moving = false;
    lastMove = scheduler.steadyNow();
    arm(firstPictureLimit);
}

void PictureWatch::positionMoved()
{
    if (!watching)
        return;
    moving = true;
    lastMove = scheduler.steadyNow();
}

void PictureWatch::setPaused(bool value)
{
    // A repeated report of the same state must not restamp `lastMove`, which would hide a
    // standstill.
    if (value == paused)
        return;
    paused = value;
    if (!paused && watching)
        lastMove = scheduler.steadyNow();
}

void PictureWatch::stop()
{
    watching = false;
    timer.reset();
}

void PictureWatch::arm(std::chrono::milliseconds delay)
{
    timer = scheduler.singleShot(delay, [this] { check(); });
}

void PictureWatch::check()
{
    if (!watching)
        return;
    const std::chrono::milliseconds limit = moving ? frozenLimit : firstPictureLimit;
    if (paused) {
        arm(limit);
        return;
    }
    const auto still
        = std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.steadyNow() - lastMove);
    if (still < limit) {
        // Waits only for the rest: with a limit of 10 s and the last move 4 s ago, 6 s.
        arm(limit - still);
        return;
    }
    const Failure failure = moving ? Failure::PictureStopped : Failure::NoPicture;
    stop();
    // The listener may destroy this watch, its callback with it: nothing of
    // it is touched afterwards.
    const auto report = failed;
    report(failure);
}

} // namespace krova
