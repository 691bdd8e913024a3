/*
 * Writes a program's JSON document and the tag of its token as one object, and rebuilds the
 * program through Program::fromJson only for a caller with the same tag.
 */
#include "program_store.h"

#include "private_storage.h"

#include <QDir>
#include <QFile>
#include <nlohmann/json.hpp>

namespace krova {

namespace {

using Json = nlohmann::json;

} // namespace

ProgramStore::ProgramStore(QString programFolder)
    : folder(std::move(programFolder))
{ }

QString ProgramStore::filePath() const
{
    return QDir(folder).filePath(fileName);
}

void ProgramStore::save(const Program &program, const QByteArray &tokenTag)
{
    // An empty tag means no token is held; load() refuses it too, so a program is never matched on
    // two empty tags.
    if (tokenTag.isEmpty() || !makePrivateFolder(folder))
        return;
    Json stored = Json::object();
    stored["tag"] = tokenTag.toStdString();
    stored["program"] = program.document();
    replacePrivateFile(filePath(), QByteArray::fromStdString(stored.dump()));
}

ProgramPtr ProgramStore::load(const QByteArray &tokenTag) const
{
    if (tokenTag.isEmpty())
        return nullptr;
    const std::optional<QByteArray> content = readPrivateFile(filePath());
    if (!content)
        return nullptr;
    const Json stored = Json::parse(content->toStdString(), nullptr, /*allow_exceptions=*/false);
    // The order matters: operator[] on a const object needs an existing key, so contains() comes
    // first, and malformed text, parsed to a discarded value, already fails is_object().
    if (!stored.is_object() || !stored.contains("tag") || !stored["tag"].is_string()
        || stored["tag"].get<std::string>() != tokenTag.toStdString() || !stored.contains("program")
        || !stored["program"].is_object())
        return nullptr;
    try {
        return Program::fromJson(stored["program"]);
    } catch (const std::exception &) {
        // Written by a player that read programs otherwise: no program then.
        return nullptr;
    }
}

void ProgramStore::clear()
{
    QFile::remove(filePath());
}

} // namespace krova
