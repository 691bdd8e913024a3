/*
 * Runs the trim from a one-shot timer: while `pending` holds that timer, further requests return
 * at once and do not postpone it.
 */
#include "heap_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace krova {

HeapTrim::HeapTrim(Scheduler &clock, std::function<void()> trimmer)
    : scheduler(clock)
    , trim(std::move(trimmer))
{ }

void HeapTrim::request()
{
    if (pending)
        return;
    pending = scheduler.singleShot(delay, [this] {
        pending.reset();
        trim();
    });
}

void HeapTrim::releaseFreeMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace krova
