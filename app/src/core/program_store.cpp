/*
 * Holds the latest program in memory beside the tag of its token, and mirrors the pair in one JSON
 * file. save() and clear() change the memory first and then post the file work to the disk queue,
 * so from then on load() answers from memory and no longer reads the file. Until either has run,
 * load() reads the file, and content that does not parse, carries another tag or makes no program
 * gives null.
 */
#include "program_store.h"

#include "disk_queue.h"
#include "errors.h"
#include "private_storage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <nlohmann/json.hpp>

namespace krova {

namespace {

using Json = nlohmann::json;

// The program and the tag around it.
constexpr qint64 maxFileBytes = ProgramLimits::maxBytes + 64 * 1024;

void write(const QString &folder, const QString &path, const ProgramPtr &program,
    const QByteArray &tokenTag)
{
    if (!makePrivateFolder(folder))
        return;
    Json stored = Json::object();
    stored["tag"] = tokenTag.toStdString();
    stored["program"] = program->document();
    replacePrivateFile(path, QByteArray::fromStdString(stored.dump()));
}

} // namespace

ProgramStore::ProgramStore(QString programFolder, DiskQueue &diskQueue)
    : folder(std::move(programFolder))
    , disk(diskQueue)
{ }

QString ProgramStore::filePath() const
{
    return QDir(folder).filePath(fileName);
}

void ProgramStore::save(ProgramPtr program, const QByteArray &tokenTag)
{
    if (tokenTag.isEmpty() || !program)
        return;
    latest = Latest { tokenTag, program };
    // The records are immutable, so the queue's thread may read them.
    disk.post([folder = folder, path = filePath(), program = std::move(program), tokenTag] {
        write(folder, path, program, tokenTag);
    });
}

ProgramPtr ProgramStore::load(const QByteArray &tokenTag) const
{
    if (tokenTag.isEmpty())
        return nullptr;
    // After clear() the tag held is empty and cannot equal the non-empty one asked for, so the
    // answer is null even while the removal is still queued.
    if (latest)
        return latest->tag == tokenTag ? latest->program : nullptr;
    if (QFileInfo(filePath()).size() > maxFileBytes) {
        qWarning("The stored program was not played: it is larger than %lld bytes.", maxFileBytes);
        return nullptr;
    }
    const std::optional<QByteArray> content = readPrivateFile(filePath());
    if (!content)
        return nullptr;
    // With exceptions off, broken JSON gives a discarded value, which the is_object() test turns
    // away.
    const Json stored = Json::parse(content->toStdString(), nullptr, /*allow_exceptions=*/false);
    if (!stored.is_object() || !stored.contains("tag") || !stored["tag"].is_string()
        || stored["tag"].get<std::string>() != tokenTag.toStdString() || !stored.contains("program")
        || !stored["program"].is_object())
        return nullptr;
    try {
        return Program::fromJson(stored["program"]);
    } catch (const ProgramTooLargeError &error) {
        qWarning("The stored program was not played: %s.", error.message().c_str());
        return nullptr;
    } catch (const std::exception &) {
        // Written by a player that read programs otherwise: no program then.
        return nullptr;
    }
}

void ProgramStore::clear()
{
    // An empty Latest rather than nullopt: nullopt would send load() back to a file that the queue
    // may not have removed yet.
    latest = Latest {};
    disk.post([path = filePath()] { QFile::remove(path); });
}

} // namespace krova
