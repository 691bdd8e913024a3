/*
 * Throttles error lines by remembering, for each pair of kind and item, when its last line went
 * out and how many reports were held back since. A report either raises that count or prints it
 * and starts a new quiet period.
 */
#include "error_log.h"

#include <cstdio>

namespace krova {

namespace {

// Beyond this many kinds and items the oldest are forgotten, so that a
// program of changing ids cannot grow the table without end.
constexpr std::size_t maxRemembered = 512;

} // namespace

ErrorLog::ErrorLog(Scheduler &steadyClock, std::function<void(const QByteArray &)> writeLine)
    : clock(steadyClock)
    , write(std::move(writeLine))
{
    if (!write) {
        write = [](const QByteArray &line) {
            std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
            std::fflush(stderr);
        };
    }
}

QByteArray ErrorLog::printable(const QString &text)
{
    QByteArray out;
    for (const QChar c : text) {
        if (out.size() >= maxIdLength)
            break;
        const char16_t u = c.unicode();
        // A space becomes '?' too, and a character outside the BMP gives two, one per surrogate.
        out.append(u > 0x20 && u < 0x7f ? char(u) : '?');
    }
    return out;
}

bool ErrorLog::report(Priority priority, const QString &kind, const QString &itemId)
{
    const SteadyInstant now = clock.steadyNow();
    const auto key = std::make_pair(kind, itemId);
    auto found = lines.find(key);
    // Held-back reports leave lastLine alone, so a steady error still gets through: of reports at
    // 0, 10, 20 and 70 seconds the first and last print, the last adding "(2 more since the last
    // line)".
    if (found != lines.end() && now - found->second.lastLine < quietPeriod) {
        ++found->second.suppressed;
        return false;
    }
    // Runs before the insertion below, so the new entry is never the one dropped. A forgotten pair
    // loses its count and prints at once next time.
    if (found == lines.end() && lines.size() >= maxRemembered) {
        auto oldest = lines.begin();
        for (auto it = lines.begin(); it != lines.end(); ++it) {
            if (it->second.lastLine < oldest->second.lastLine)
                oldest = it;
        }
        lines.erase(oldest);
    }
    Quiet &quiet = lines[key];
    QByteArray line = '<' + QByteArray::number(int(priority)) + ">krova_player: " + printable(kind);
    if (!itemId.isEmpty())
        line += " item=" + printable(itemId);
    if (quiet.suppressed > 0)
        line += " (" + QByteArray::number(quiet.suppressed) + " more since the last line)";
    line += '\n';
    quiet = Quiet { now, 0 };
    write(line);
    return true;
}

} // namespace krova
