#pragma once

#include "cache_pruner.h"
#include "media_cache.h"
#include "support/manual_scheduler.h"
#include "support/unused_http_client.h"

#include <QList>
#include <QStringList>

namespace krova::test {

// Remembers the item ids of each prune, in order.
struct PruneLog
{
    QCoro::Task<> record(QList<ProgramItemPtr> items)
    {
        QStringList ids;
        for (const ProgramItemPtr &item : items)
            ids << item->id();
        prunes << ids;
        co_return;
    }

    QList<QStringList> prunes;
};

// What the controller prunes, recorded.
class RecordingPruner final : public CachePruner, public PruneLog
{
public:
    QCoro::Task<> prune(QList<ProgramItemPtr> items) override { return record(items); }
};

// A media cache that touches no disk and records what it was asked to keep,
// for the screens, which hand their cache to the views too.
struct StillClock
{
    ManualScheduler clock;
};

class RecordingCache final : private UnusedHttpClient,
                             private StillClock,
                             public MediaCache,
                             public PruneLog
{
public:
    RecordingCache()
        : MediaCache(QStringLiteral("/nonexistent/krova_media"),
            TrustConfig(QStringLiteral("https://service.invalid"), {}), http, clock)
    { }

    QCoro::Task<> prune(QList<ProgramItemPtr> items) override { return record(items); }
};

} // namespace krova::test
