#pragma once

#include <QHash>
#include <QString>
#include <chrono>
#include <functional>

namespace krova {

// Counts failed attempts per peer: a peer that failed `maxFailures` times
// within `window` of its first failure is refused until that window ends. The clock
// is handed in (monotonic), so that tests run it by hand. One thread.
class AttemptLimiter
{
public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr int maxFailures = 10;
    static constexpr std::chrono::minutes window { 1 };
    // Peers remembered at most; the table is swept beyond it.
    static constexpr qsizetype maxPeers = 4096;

    explicit AttemptLimiter(Now now);

    [[nodiscard]] bool refused(const QString &peer);
    void failed(const QString &peer);

private:
    void sweep(std::chrono::steady_clock::time_point now);

    Now now;
    // Per peer: when its current window began and the failures in it.
    struct Count
    {
        std::chrono::steady_clock::time_point since;
        int failures = 0;
    };
    QHash<QString, Count> peers;
};

} // namespace krova
