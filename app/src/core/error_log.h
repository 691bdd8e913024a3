#pragma once

#include "scheduler.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <utility>

namespace krova {

// The lines an operator can filter on (`journalctl -p warning`): each names a
// kind of error and the item it hit, and goes out at most once per
// `quietPeriod` for that kind and item, saying how many more happened
// meanwhile. Lines carry sd-daemon priority prefixes, which journald reads on
// a service's standard error. What goes in is never a credential: a kind,
// an item id from the program, and a count; ids are cut to printable ASCII so
// that no service text can forge a line. UI thread.
class ErrorLog
{
public:
    static constexpr std::chrono::minutes quietPeriod { 1 };
    static constexpr qsizetype maxIdLength = 64;

    enum class Priority
    {
        error = 3,
        warning = 4
    };

    // `write` receives every line, newline included; standard error without one.
    explicit ErrorLog(Scheduler &clock, std::function<void(const QByteArray &)> write = {});

    // Whether a line went out for it.
    bool report(Priority priority, const QString &kind, const QString &itemId = {});

    // `text` as it may appear in a line: printable ASCII, at most maxIdLength.
    [[nodiscard]] static QByteArray printable(const QString &text);

private:
    struct Quiet
    {
        SteadyInstant lastLine;
        quint64 suppressed = 0;
    };

    Scheduler &clock;
    std::function<void(const QByteArray &)> write;
    std::map<std::pair<QString, QString>, Quiet> lines;
};

} // namespace krova
