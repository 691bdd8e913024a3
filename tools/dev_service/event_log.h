#pragma once

#include "json_util.h"

#include <QString>

namespace krova::devsvc {

// An append-only JSON Lines file (one compact object per line), written
// through at once so that nothing received is lost if the service dies.
class EventLog
{
public:
    explicit EventLog(QString filePath);

    bool append(const Json &entries); // an array of entries, in order
    // Every entry so far; a damaged line comes back as {"unreadable": text}.
    [[nodiscard]] Json readAll() const;
    bool clear();

private:
    QString filePath;
};

} // namespace krova::devsvc
