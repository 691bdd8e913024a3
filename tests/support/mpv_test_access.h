#pragma once

#include "platform/mpv_video_item.h"

#include <mpv/client.h>

namespace krova {

// Reaches the libmpv handle of an MpvVideoItem, for faults that only libmpv
// itself can cause.
class MpvVideoItemTestAccess
{
public:
    // Makes libmpv shut down, as a fatal error inside it or another client of
    // the handle would.
    static bool quit(MpvVideoItem &item)
    {
        const char *quit[] = { "quit", nullptr };
        return item.player && mpv_command_async(item.player.get(), 0, quit) >= 0;
    }
};

} // namespace krova
