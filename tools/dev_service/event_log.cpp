/*
 * Stores JSON entries in a file, one per line, and opens that file anew by its path in each call,
 * so no handle or cached content is kept between calls.
 */
#include "event_log.h"

#include <QFile>

namespace krova::devsvc {

EventLog::EventLog(QString filePath)
    : filePath(std::move(filePath))
{ }

bool EventLog::append(const Json &entries)
{
    QByteArray lines;
    for (const Json &entry : entries)
        lines += toJsonBytes(entry) + '\n';
    QFile file(filePath);
    // One write call per batch keeps a batch's lines together.
    return file.open(QIODevice::WriteOnly | QIODevice::Append) && file.write(lines) == lines.size()
        && file.flush();
}

Json EventLog::readAll() const
{
    Json entries = Json::array();
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty())
            continue;
        if (auto entry = parseJson(line))
            entries.push_back(std::move(*entry));
        else
            entries.push_back({ { "unreadable", textOf(line) } });
    }
    return entries;
}

bool EventLog::clear()
{
    QFile file(filePath);
    // A file that does not exist yet already counts as cleared. Otherwise the file stays in place
    // and is cut to zero length.
    return !file.exists() || file.resize(0);
}

} // namespace krova::devsvc
