#include "crash_record.h"

#include "private_storage.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdlib>

namespace krova {

CrashRecord::CrashRecord(QString dataFolder, DiskQueue &queue, Scheduler &clock, QString marker)
    : folder(std::move(dataFolder))
    , disk(queue)
    , scheduler(clock)
    , abortMarker(std::move(marker))
{
    const std::optional<QByteArray> content = readPrivateFile(filePath());
    if (!content)
        return;
    written = *content;
    // A file cut short by a crash in the middle of its write names nobody.
    const QJsonObject record = QJsonDocument::fromJson(*content).object();
    const QString item = record.value(QStringLiteral("item")).toString();
    if (item.isEmpty())
        return;
    lastDeath = item;
    deathCount = std::max(0, record.value(QStringLiteral("deaths")).toInt()) + 1;
}

QString CrashRecord::filePath() const
{
    return folder + QLatin1Char('/') + fileName;
}

void CrashRecord::showing(const QString &itemId)
{
    // The item the last run died with carries its deaths on, so that the
    // next death with it on show is counted as one more in a row.
    const int before = lastDeath == itemId ? deathCount : 0;
    const QJsonObject record { { QStringLiteral("item"), itemId },
        { QStringLiteral("deaths"), before } };
    write(QJsonDocument(record).toJson(QJsonDocument::Compact));
    // Development builds only (the marker is empty otherwise): the abort runs
    // on the disk queue after the write above, so the record is on file when
    // the process dies, as it would be after a real crash on this item.
    if (!abortMarker.isEmpty() && itemId.contains(abortMarker))
        disk.post([] { std::abort(); });
}

bool CrashRecord::skips(const QString &itemId, const JsonNumber &revision)
{
    if (lastDeath != itemId || deathCount < deathsToSkip || forgiven)
        return false;
    if (!skip)
        skip = Skip { revision, scheduler.steadyNow() };
    if (!(skip->revision == revision) || scheduler.steadyNow() - skip->since >= skipFor) {
        forgiven = true;
        return false;
    }
    return true;
}

void CrashRecord::clear()
{
    if (written.isEmpty())
        return;
    written.clear();
    disk.post([path = filePath()] { QFile::remove(path); });
}

void CrashRecord::write(const QByteArray &content)
{
    if (content == written)
        return;
    written = content;
    disk.post([folder = folder, path = filePath(), content] {
        if (!makePrivateFolder(folder))
            return;
        AppendFile file;
        if (file.open(path) && file.truncate())
            file.append(content);
    });
}

} // namespace krova
