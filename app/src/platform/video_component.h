#pragma once

#include <stdexcept>

namespace krova {

class VideoInitError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The video player component (libmpv). Initialised at most once per process:
// the library is checked and one player instance is created and torn down, so
// that a broken installation shows up at start-up rather than at the first video.
class VideoComponent
{
public:
    // Throws VideoInitError when the library cannot be used; a later call after
    // a success does nothing.
    static void ensureInitialized();
};

} // namespace krova
