#pragma once

#include "platform/mpv_video_item.h"

#include <QByteArray>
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

    // A property of the player as text; empty when it has none.
    static QByteArray property(MpvVideoItem &item, const char *name)
    {
        char *value = item.player ? mpv_get_property_string(item.player.get(), name) : nullptr;
        const QByteArray text(value ? value : "");
        mpv_free(value);
        return text;
    }
};

} // namespace krova
