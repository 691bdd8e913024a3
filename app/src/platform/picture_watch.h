#pragma once

#include "scheduler.h"

#include <chrono>
#include <functional>
#include <memory>

namespace krova {

// Decides when a video's picture has failed, from what the player reports:
// no moving picture within `firstPicture` of the load, or a picture that
// stands still for `frozen` while it is neither paused nor at its end (a
// stream that stalls, a decoder that gives up without saying so). Elapsed time
// comes from the scheduler's monotonic clock, so a step of the wall clock is
// no standstill and hides none. One timer at a time, set for the moment the
// limit would run out if nothing moved meanwhile: no timer per frame.
//
// GUI thread only. `failed` is called at most once per load, after the watch
// has stopped; it may destroy the watch.
class PictureWatch
{
public:
    enum class Failure
    {
        NoPicture, // nothing moved within the first-picture limit of the load
        PictureStopped, // the picture moved, then stood still for the frozen limit
    };

    PictureWatch(Scheduler &scheduler, std::chrono::milliseconds firstPicture,
        std::chrono::milliseconds frozen, std::function<void(Failure)> failed);

    // The player accepted a load: watches it from now on, afresh.
    void loadAccepted();
    // The playing position moved: the picture is alive.
    void positionMoved();
    // Paused or playing again. Time spent paused is no standstill; the state
    // carries over from one load to the next, as the player's does.
    void setPaused(bool paused);
    // The media played to its end, failed otherwise or the player stopped:
    // nothing more to watch until the next load.
    void stop();

    [[nodiscard]] bool isWatching() const { return watching; }

private:
    void arm(std::chrono::milliseconds delay);
    void check();

    Scheduler &scheduler;
    const std::chrono::milliseconds firstPictureLimit;
    const std::chrono::milliseconds frozenLimit;
    const std::function<void(Failure)> failed;
    std::unique_ptr<Timer> timer;
    bool watching = false;
    bool paused = false;
    // The position has moved since the load; `lastMove` is when it last did
    // (or when the load was accepted, or playback resumed).
    bool moving = false;
    SteadyInstant lastMove {};
};

} // namespace krova
