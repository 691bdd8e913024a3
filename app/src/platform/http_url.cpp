/*
 * Decides what counts as a web address and turns text into one. resolveHttpUrl() cleans and parses
 * the text, completes a relative address from the base, and leaves the verdict to isHttpUrl().
 */
#include "http_url.h"

#include <QUrl>
#include <algorithm>

namespace krova {

bool isHttpUrl(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme();
    return scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
        || scheme.compare(QLatin1String("http"), Qt::CaseInsensitive) == 0;
}

std::optional<QUrl> resolveHttpUrl(QStringView text, const QUrl &base)
{
    while (text.startsWith(u' '))
        text = text.mid(1);
    while (text.endsWith(u' '))
        text.chop(1);
    const bool control = std::any_of(text.begin(), text.end(),
        [](QChar unit) { return unit.unicode() < 0x20 || unit.unicode() == 0x7f; });
    if (control)
        return std::nullopt;
    const QUrl address(text.toString(), QUrl::StrictMode);
    if (!address.isValid())
        return std::nullopt;
    QUrl resolved = address.isRelative() ? base.resolved(address) : address;
    // Checked after resolving, since scheme and host may come from the base: "a.mp4" against a
    // file: base ends here.
    if (!isHttpUrl(resolved))
        return std::nullopt;
    return resolved;
}

} // namespace krova
