#pragma once

#include "scheduler.h"

#include <chrono>
#include <functional>
#include <memory>

namespace krova {

// Gives the memory that the allocator keeps after it has been freed back to
// the system. glibc keeps what is freed in the arena of the thread that made
// it, for reuse, and hands back only what lies at the top of a heap: the
// player's threads (UI, render, picture decoding, network, video, web engine)
// have up to eight arenas per core, and after a run of item changes these hold
// tens of megabytes that nothing uses, scattered between blocks still in use.
// A request trims once, `delay` after it; requests while one waits add
// nothing, so changes that go on trim at most once per `delay`. UI thread.
class HeapTrim
{
public:
    static constexpr std::chrono::seconds delay { 3 };

    explicit HeapTrim(Scheduler &scheduler, std::function<void()> trim = releaseFreeMemory);

    void request();
    [[nodiscard]] bool isPending() const { return bool(pending); }

    // Returns every arena's free pages to the system (glibc's malloc_trim);
    // does nothing with other allocators.
    static void releaseFreeMemory();

private:
    Scheduler &scheduler;
    std::function<void()> trim;
    std::unique_ptr<Timer> pending;
};

} // namespace krova
