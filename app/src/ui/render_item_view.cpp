/*
 * Loads a rendered image once at the start, then periodically if the item asks for it.
 */
#include "render_item_view.h"

#include <limits>

namespace krova {

std::optional<std::chrono::milliseconds> refreshPeriod(const ProgramItem &item)
{
    const std::optional<qint64> seconds = item.refreshSec();
    if (!seconds || *seconds <= 0)
        return std::nullopt;
    // Qt timers count milliseconds in an int.
    constexpr qint64 limit = std::numeric_limits<int>::max() / 1000;
    // 30 becomes 30,000 ms; 3,000,000 is cut to 2,147,483 s, which still fits an int as
    // milliseconds.
    return std::chrono::seconds(std::min(*seconds, limit));
}

void RenderItemView::start()
{
    _load(true);
    const auto period = refreshPeriod(*context().item);
    if (period && context().scheduler)
        _timer = context().scheduler->periodic(*period, [this] { _load(false); });
}

} // namespace krova
