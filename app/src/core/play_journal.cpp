/*
 * Keeps a bounded queue of play events in memory and mirrors it to a file of JSON lines, so that
 * events not yet retired survive a restart. An event adds a line with its sequence number;
 * retiring adds one line that covers every number up to a value, and load() replays both kinds in
 * order. Memory is the authority: when an append fails or the file has grown too long, `damaged`
 * stops further appends and the next sync() writes the file afresh from `entries`.
 */
#include "play_journal.h"

#include "private_storage.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QtGlobal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace krova {

namespace {

using Json = nlohmann::ordered_json;

// More retired lines than this beyond twice the live ones, and the file is
// written afresh.
constexpr qsizetype slackLines = 1024;

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

std::string utf8(const QString &text)
{
    return text.toStdString();
}

QByteArray lineOf(const Json &record)
{
    // dump() without an indent escapes line breaks inside strings, so a record stays on one line,
    // which load() relies on when it splits at '\n'.
    return QByteArray::fromStdString(record.dump()) + '\n';
}

QByteArray eventLine(const JournalEntry &entry)
{
    Json record = Json::object();
    record["seq"] = entry.seq;
    record["tag"] = entry.tokenTag.toStdString();
    record["mediaId"] = utf8(entry.event.mediaId);
    record["name"] = utf8(entry.event.name);
    record["kind"] = utf8(entry.event.kind);
    record["playedAtUs"] = entry.event.playedAt.time_since_epoch().count();
    // Written as null when unknown, since entryOf() refuses a record without the key.
    record["durationMs"] = entry.event.durationMs ? Json(*entry.event.durationMs) : Json(nullptr);
    return lineOf(record);
}

QByteArray doneLine(quint64 seq)
{
    Json record = Json::object();
    record["doneThrough"] = seq;
    return lineOf(record);
}

std::optional<QString> text(const Json &record, const char *key)
{
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string())
        return std::nullopt;
    return QString::fromStdString(found->get<std::string>());
}

// Gives none unless every field is there with its type; a negative or fractional `seq` fails too,
// as only unsigned integers pass.
std::optional<JournalEntry> entryOf(const Json &record)
{
    const auto seq = record.find("seq");
    const auto playedAt = record.find("playedAtUs");
    const auto duration = record.find("durationMs");
    const auto tag = text(record, "tag");
    const auto mediaId = text(record, "mediaId");
    const auto name = text(record, "name");
    const auto kind = text(record, "kind");
    if (seq == record.end() || !seq->is_number_unsigned() || playedAt == record.end()
        || !playedAt->is_number_integer() || duration == record.end()
        || !(duration->is_null() || duration->is_number_integer()) || !tag || !mediaId || !name
        || !kind)
        return std::nullopt;
    JournalEntry entry;
    entry.seq = seq->get<quint64>();
    entry.tokenTag = tag->toUtf8();
    entry.event.mediaId = *mediaId;
    entry.event.name = *name;
    entry.event.kind = *kind;
    entry.event.playedAt = PlayTime(std::chrono::microseconds(playedAt->get<qint64>()));
    if (!duration->is_null())
        entry.event.durationMs = duration->get<qint64>();
    return entry;
}

} // namespace

PlayJournal::PlayJournal(QString journalFolder, Scheduler &timers)
    : folder(std::move(journalFolder))
    , scheduler(timers)
    , file(std::make_unique<AppendFile>())
{
    // A folder that cannot be private is not read; events then stay in memory.
    if (makePrivateFolder(folder))
        load();
}

PlayJournal::~PlayJournal()
{
    sync();
}

QString PlayJournal::filePath() const
{
    return QDir(folder).filePath(fileName);
}

// Replays the file into a local queue, so that a file found invalid halfway leaves the members
// untouched. Sequence numbers must rise from line to line.
void PlayJournal::load()
{
    const QString path = filePath();
    const std::optional<QByteArray> read = readPrivateFile(path);
    if (!read) {
        // An absent file is simply a new journal; one that is there but cannot be read has to free
        // the name.
        if (isPresent(path))
            setAside(QStringLiteral("it is not a private file"));
        return;
    }
    const QByteArray &content = *read;

    std::deque<JournalEntry> loaded;
    quint64 highest = 0;
    qsizetype goodEnd = 0;
    qsizetype lines = 0;
    bool valid = true;
    for (qsizetype start = 0; start < content.size();) {
        const qsizetype end = content.indexOf('\n', start);
        // A line without its end is the one a power cut interrupted.
        if (end < 0)
            break;
        const bool last = end + 1 == content.size();
        // With exceptions off, a line that does not parse gives a value that is no object, so it
        // falls through to the torn or invalid cases below.
        const Json record = Json::parse(content.constData() + start, content.constData() + end,
            nullptr, /*allow_exceptions=*/false);
        std::optional<JournalEntry> entry;
        std::optional<quint64> done;
        if (record.is_object() && record.contains("doneThrough")
            && record["doneThrough"].is_number_unsigned())
            done = record["doneThrough"].get<quint64>();
        else if (record.is_object())
            entry = entryOf(record);
        if (entry && entry->seq > highest) {
            highest = entry->seq;
            loaded.push_back(std::move(*entry));
        } else if (done && *done >= highest) {
            // Everything read so far is retired. `highest` still moves up, so that numbers already
            // retired are not given out again.
            highest = *done;
            loaded.clear();
        } else if (done) {
            // Retires only the front: after events 1, 2 and 3, a `doneThrough` of 2 leaves 3.
            while (!loaded.empty() && loaded.front().seq <= *done)
                loaded.pop_front();
        } else if (last) {
            // Garbage where the last line should be is a torn write too.
            break;
        } else {
            valid = false;
            break;
        }
        goodEnd = end + 1;
        ++lines;
        start = end + 1;
    }
    if (!valid) {
        setAside(QStringLiteral("it is not a play journal"));
        return;
    }
    // Later lines must not be glued to a torn one.
    if (goodEnd < content.size() && !replacePrivateFile(path, content.left(goodEnd)))
        damaged = true;

    while (qsizetype(loaded.size()) > maxEvents)
        loaded.pop_front();
    entries = std::move(loaded);
    lastSeq = highest;
    // Counts retired and evicted lines too, since removeThrough() weighs them against the live
    // ones.
    linesInFile = lines;
}

void PlayJournal::setAside(const QString &why)
{
    const QString from = filePath();
    const QString to
        = from + QStringLiteral(".invalid-") + QString::number(QDateTime::currentMSecsSinceEpoch());
    // If the rename fails the file is deleted, so that the name is free for a new journal either
    // way.
    if (::rename(encoded(from).constData(), encoded(to).constData()) != 0)
        ::unlink(encoded(from).constData());
    qWarning("The play journal was set aside and a new one begun: %s.", qPrintable(why));
}

bool PlayJournal::openForAppend()
{
    return file->isOpen() || file->open(filePath());
}

bool PlayJournal::writeLine(const QByteArray &line)
{
    // Once damaged, nothing is appended until a rewrite succeeds. No event is lost from memory by
    // that, as append() queues it before writing.
    if (damaged || !openForAppend() || !file->append(line)) {
        // A half-written line would be read as torn and cost what follows it.
        damaged = true;
        return false;
    }
    ++linesInFile;
    return true;
}

void PlayJournal::scheduleSync()
{
    unsynced = true;
    // A running timer is left alone, so a steady stream of events cannot keep pushing the sync
    // back.
    if (!syncTimer)
        syncTimer = scheduler.singleShot(syncDelay, [this] { sync(); });
}

void PlayJournal::append(const PlayEvent &event, const QByteArray &tokenTag)
{
    entries.push_back(JournalEntry { ++lastSeq, tokenTag, event });
    // The file keeps the evicted one until a reload or rewrite bounds it the same way.
    if (qsizetype(entries.size()) > maxEvents)
        entries.pop_front();
    writeLine(eventLine(entries.back()));
    scheduleSync();
}

// Copies without removing; the events stay queued until removeThrough() is given their number.
QList<JournalEntry> PlayJournal::oldest(qsizetype count) const
{
    QList<JournalEntry> result;
    for (auto it = entries.begin(); it != entries.end() && result.size() < count; ++it)
        result.append(*it);
    return result;
}

void PlayJournal::removeThrough(quint64 seq)
{
    const qsizetype before = size();
    while (!entries.empty() && entries.front().seq <= seq)
        entries.pop_front();
    if (size() == before)
        return;
    // An emptied file says the same as a retiring line, and stops it growing.
    if (entries.empty() && file->isOpen() && !damaged) {
        if (file->truncate())
            linesInFile = 0;
        else
            damaged = true;
    } else if (linesInFile > 2 * size() + slackLines) {
        damaged = true; // cheaper to write the live part afresh than to keep growing
    } else {
        writeLine(doneLine(seq));
    }
    scheduleSync();
}

void PlayJournal::clear()
{
    // back() on an empty queue is undefined.
    if (entries.empty())
        return;
    removeThrough(entries.back().seq);
}

void PlayJournal::sync()
{
    // Cleared first, so that the next change can start a new timer.
    syncTimer.reset();
    if (damaged)
        rewrite();
    else if (unsynced && file->isOpen() && !file->flush())
        damaged = true;
    else if (unsynced)
        ++syncs;
    // Stays set after a failure. No timer is started here: the next change, or the destructor,
    // tries again.
    unsynced = damaged;
}

void PlayJournal::rewrite()
{
    QByteArray content;
    for (const JournalEntry &entry : entries)
        content += eventLine(entry);
    // On failure `damaged` stays set and the line count is left as it was.
    if (!replacePrivateFile(filePath(), content))
        return;
    // Reopened for appending at the next write.
    file->close();
    linesInFile = size();
    damaged = false;
    ++syncs;
}

} // namespace krova
