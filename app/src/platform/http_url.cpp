/*
 * Judges the parsed URL rather than its text, so "https:page" is refused: its scheme fits, but it
 * has no host.
 */
#include "http_url.h"

#include <QUrl>

namespace krova {

bool isHttpUrl(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme();
    return scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
        || scheme.compare(QLatin1String("http"), Qt::CaseInsensitive) == 0;
}

} // namespace krova
