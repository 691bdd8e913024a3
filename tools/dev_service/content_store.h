#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace krova::devsvc {

class ServiceState;

// The content folder: CONTENT/program.json and the media files under
// CONTENT/media. Read afresh on every request, so edits show up at once.
class ContentStore
{
public:
    ContentStore(QString contentDirectory, ServiceState &state);

    bool ensureFolders();

    // The program document to serve.
    //  - Out of hours (ServiceState::outOfHoursUntil), {"revision": N,
    //    "items": [], "nextWakeAt": the end of it}, whatever the file says.
    //  - A JSON object without "revision" gets one: a counter kept in the
    //    data folder that goes up by one whenever the file's bytes change
    //    (compared by SHA-256 at each request), so a player sees every edit.
    //  - A file that sets "revision" itself is served byte for byte, as is
    //    valid JSON that is not an object (for testing odd documents).
    //  - A missing, unreadable or invalid file serves {"revision": N, "items": []},
    //    N following the same counter.
    QByteArray programDocument();

    // The canonical path of the file that a request path /media/... names,
    // or nullopt when there is none inside the media folder. Percent-escapes
    // are decoded first; ".." segments and symbolic links that lead out of the
    // media folder are refused.
    [[nodiscard]] std::optional<QString> mediaFile(const QByteArray &requestPath) const;

private:
    QString directory;
    ServiceState &state;
};

} // namespace krova::devsvc
