#pragma once

#include <memory>
#include <stdexcept>

struct mpv_handle;

namespace krova {

class VideoInitError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The video player component (libmpv), checked at start-up: the library is
// loaded and one player instance is created and torn down, so that a broken
// installation shows up at start-up rather than at the first video.
class VideoComponent
{
public:
    // Throws VideoInitError when the library cannot be used.
    static void check();
};

// libmpv hands ffmpeg's log to the first of its handles alive; once that one is
// gone, ffmpeg writes to stderr. While this lives, a silent handle that does
// nothing stays first. Made before any player, it must outlive them all.
class QuietVideoLog
{
public:
    QuietVideoLog();
    ~QuietVideoLog();
    QuietVideoLog(const QuietVideoLog &) = delete;
    QuietVideoLog &operator=(const QuietVideoLog &) = delete;

private:
    mpv_handle *first;
};

} // namespace krova
