#pragma once

#include "http_message.h"

namespace krova::devsvc {

// Every request the screen endpoints received, for tests to assert on: method,
// target, headers as received (spelling, order, repeats) and body as text.
// Bounded, so that a long demo does not grow without end: the oldest records
// go first, and a body is kept up to a limit with a flag when cut.
class RequestLog
{
public:
    void record(const HttpRequest &request);
    [[nodiscard]] Json toJson() const;
    void clear() { records.clear(); }

private:
    QList<Json> records;
};

} // namespace krova::devsvc
