/*
 * Keeps one count per peer, created by `failed` and judged by `refused`. A window starts at the
 * first failure and later ones don't extend it, so ten failures in 20 seconds refuse the peer for
 * the remaining 40.
 */
#include "attempt_limiter.h"

namespace krova {

AttemptLimiter::AttemptLimiter(Now clock)
    : now(std::move(clock))
{ }

bool AttemptLimiter::refused(const QString &peer)
{
    const auto found = peers.constFind(peer);
    if (found == peers.cend())
        return false;
    // At exactly one minute the window is already over.
    if (now() - found->since >= window) {
        peers.erase(found);
        return false;
    }
    return found->failures >= maxFailures;
}

void AttemptLimiter::failed(const QString &peer)
{
    const auto at = now();
    auto found = peers.find(peer);
    if (found == peers.end() || at - found->since >= window) {
        // Only a new peer grows the table, so restarting a known peer's window needs no sweep.
        if (found == peers.end() && peers.size() >= maxPeers)
            sweep(at);
        peers.insert(peer, Count { at, 1 });
        return;
    }
    ++found->failures;
}

void AttemptLimiter::sweep(std::chrono::steady_clock::time_point at)
{
    for (auto it = peers.begin(); it != peers.end();) {
        if (at - it->since >= window)
            it = peers.erase(it);
        else
            ++it;
    }
    // Still full: a flood from many addresses; forgetting all of it is
    // better than growing without end.
    if (peers.size() >= maxPeers)
        peers.clear();
}

} // namespace krova
