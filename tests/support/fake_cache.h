#pragma once

#include "http_client.h"
#include "media_cache.h"

#include <QList>

namespace krova::test {

// Made before the cache that borrows it, and gone after it.
struct UnusedHttpClient
{
    HttpClient http { QSslConfiguration::defaultConfiguration() };
};

// A media cache that touches no disk and records what it was asked to keep.
class RecordingCache final : private UnusedHttpClient, public MediaCache
{
public:
    RecordingCache()
        : MediaCache(QStringLiteral("/nonexistent/krova_media"),
            TrustConfig(QStringLiteral("https://service.invalid"), {}), http)
    { }

    QCoro::Task<> prune(QList<ProgramItemPtr> items) override
    {
        QStringList ids;
        for (const ProgramItemPtr &item : items)
            ids << item->id();
        prunes << ids;
        co_return;
    }

    // The item ids of each prune, in order.
    QList<QStringList> prunes;
};

} // namespace krova::test
