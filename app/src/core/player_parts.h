#pragma once

#include "heap_trim.h"
#include "media_source.h"
#include "play_uploader.h"
#include "player_controller.h"
#include "power.h"
#include "scheduler.h"
#include "screen_power.h"

#include <functional>
#include <memory>

namespace krova {

class KrovaApi;
class PlayJournal;
class ProgramStore;

// One player screen's object graph: made by the composition root each time a
// player screen comes up, owned by that screen and gone with it. The screen
// only asks these parts; it builds none of them.
//
// The services are borrowed from the root, which outlives every screen. The
// screen's own parts are destroyed in reverse order: the screen power first,
// then the controller, then the uploader the controller records into.
struct PlayerParts
{
    // Borrowed: the client (unpairing), the clock, where the views get their
    // media, the journal and program store (unpairing, ordered stop), the
    // device's power requests (reboot) and the heap trim after view changes.
    KrovaApi *api = nullptr;
    Scheduler *scheduler = nullptr;
    MediaSource *media = nullptr;
    PlayJournal *journal = nullptr;
    ProgramStore *programs = nullptr;
    std::shared_ptr<PowerControl> power;
    HeapTrim *heapTrim = nullptr;

    // This screen's own.
    std::unique_ptr<PlayUploader> uploader;
    std::unique_ptr<PlayerController> controller;
    std::unique_ptr<ScreenPower> screenPower;
};

// Makes the parts of one more player screen.
using PlayerPartsFactory = std::function<std::unique_ptr<PlayerParts>()>;

} // namespace krova
