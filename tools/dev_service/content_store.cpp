/*
 * Answers requests for the program document and for media files from a folder on disk. The program
 * comes from the out-of-hours setting if there is one, otherwise from program.json, with a
 * revision that ServiceState derives from a digest. Media paths are decoded, resolved and then
 * checked against the real media folder.
 */
#include "content_store.h"

#include "json_util.h"
#include "service_state.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace krova::devsvc {

namespace {
// A larger file counts as unreadable and is served as an empty program.
constexpr qint64 maxProgramBytes = 16 * 1024 * 1024;
} // namespace

ContentStore::ContentStore(QString contentDirectory, ServiceState &state)
    : directory(std::move(contentDirectory))
    , state(state)
{ }

bool ContentStore::ensureFolders()
{
    return QDir().mkpath(QDir(directory).absoluteFilePath(QStringLiteral("media")));
}

QByteArray ContentStore::programDocument()
{
    if (const auto until = state.outOfHoursUntil()) {
        const std::string wake = until->toString(Qt::ISODate).toStdString();
        // This text takes the place of the file digest, so moving the wake time counts as a change
        // too.
        const qint64 revision
            = state.programRevision("out of hours until " + QByteArray::fromStdString(wake));
        return toJsonBytes(
            { { "revision", revision }, { "items", Json::array() }, { "nextWakeAt", wake } });
    }
    QFile file(QDir(directory).absoluteFilePath(QStringLiteral("program.json")));
    QByteArray bytes;
    bool readable = false;
    if (file.open(QIODevice::ReadOnly) && file.size() <= maxProgramBytes) {
        bytes = file.read(maxProgramBytes);
        readable = file.error() == QFileDevice::NoError;
    }
    // A missing file digests differently from an empty one, so that both
    // changes are seen.
    const qint64 revision = state.programRevision(readable ? sha256Hex(bytes) : QByteArray("none"));

    std::optional<Json> document = readable ? parseJson(bytes) : std::nullopt;
    if (!document)
        return toJsonBytes({ { "revision", revision }, { "items", Json::array() } });
    if (!document->is_object() || document->contains("revision"))
        return bytes;
    Json served = { { "revision", revision } };
    // Cannot overwrite the revision set above, since a document with its own was returned already.
    for (auto &[key, value] : document->items())
        served[key] = std::move(value);
    return toJsonBytes(served);
}

std::optional<QString> ContentStore::mediaFile(const QByteArray &requestPath) const
{
    static const QByteArray prefix = "/media/";
    if (!requestPath.startsWith(prefix))
        return std::nullopt;
    // Decoded before the checks, so that %2e%2e is caught as "..".
    const QByteArray relative = QByteArray::fromPercentEncoding(requestPath.mid(prefix.size()));
    if (relative.isEmpty() || relative.contains('\0'))
        return std::nullopt;
    const QList<QByteArray> segments = relative.split('/');
    for (const QByteArray &segment : segments) {
        if (segment == "..")
            return std::nullopt;
    }

    // Resolved like the candidate below; if the content folder were itself reached through a link,
    // the prefixes would otherwise not match.
    const QString root
        = QFileInfo(QDir(directory).absoluteFilePath(QStringLiteral("media"))).canonicalFilePath();
    if (root.isEmpty())
        return std::nullopt;
    // canonicalFilePath resolves every symbolic link, so a link that points
    // out of the media folder fails the containment test below.
    const QString candidate
        = QFileInfo(root + QLatin1Char('/') + QFile::decodeName(relative)).canonicalFilePath();
    // The added slash keeps a sibling such as media-old from passing as media. An empty path means
    // the file does not exist, and folders are refused.
    if (candidate.isEmpty() || !candidate.startsWith(root + QLatin1Char('/'))
        || !QFileInfo(candidate).isFile())
        return std::nullopt;
    return candidate;
}

} // namespace krova::devsvc
