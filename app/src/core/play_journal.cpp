#include "play_journal.h"

#include "disk_queue.h"
#include "private_storage.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QtGlobal>
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <vector>

namespace krova {

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Retired or evicted lines the file may hold beyond the live ones: this many,
// or half as many as are live, whichever is more; then it is written afresh.
constexpr qsizetype slackLines = 1024;
static_assert(PlayJournal::maxEvents + std::max(slackLines, PlayJournal::maxEvents / 2)
    <= PlayJournal::maxFileLines);

// How long a failing disk is left alone at most before the next attempt.
constexpr std::chrono::milliseconds longestRetry = 60s;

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
    // Text that is not UTF-8 (a tag read from an odd file) must not make the
    // encoder throw: it is replaced.
    return QByteArray::fromStdString(record.dump(-1, ' ', false, Json::error_handler_t::replace))
        + '\n';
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

std::optional<quint64> doneOf(const Json &record)
{
    const auto done = record.find("doneThrough");
    if (done == record.end() || !done->is_number_unsigned())
        return std::nullopt;
    return done->get<quint64>();
}

} // namespace

// The journal's file as the disk queue's jobs see it. After a failed write
// nothing more is appended until the whole journal is written afresh, so no
// line is ever glued to a torn one. Disk queue only.
struct PlayJournal::File
{
    QString path;
    AppendFile out;
    bool broken = false;

    bool opened()
    {
        if (!broken && !out.isOpen() && !out.open(path))
            broken = true;
        return !broken;
    }
    void append(const QByteArray &lines)
    {
        if (opened() && !out.append(lines))
            broken = true;
    }
    bool truncate()
    {
        if (opened() && !out.truncate())
            broken = true;
        return !broken;
    }
    bool flush()
    {
        if (!broken && out.isOpen() && !out.flush())
            broken = true;
        return !broken;
    }
    bool replace(const std::vector<JournalEntry> &live)
    {
        QByteArray content;
        for (const JournalEntry &entry : live)
            content += eventLine(entry);
        // The descriptor would go on writing to the file replaced.
        out.close();
        broken = !replacePrivateFile(path, content);
        return !broken;
    }
    void setAside(const QString &to)
    {
        out.close();
        if (::rename(encoded(path).constData(), encoded(to).constData()) != 0)
            ::unlink(encoded(path).constData());
    }
};

PlayJournal::PlayJournal(QString journalFolder, Scheduler &timers, DiskQueue &diskQueue)
    : folder(std::move(journalFolder))
    , scheduler(timers)
    , disk(diskQueue)
    , file(std::make_shared<File>())
{
    file->path = filePath();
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

void PlayJournal::load()
{
    const QString path = filePath();
    const std::optional<FileTail> read = readPrivateFileTail(path, maxReadBytes);
    if (!read) {
        if (isPresent(path))
            setAside(QStringLiteral("it is not a private file"));
        return;
    }
    const QByteArray &content = read->bytes;

    std::deque<JournalEntry> loaded;
    quint64 highest = 0;
    qsizetype lines = 0;
    qsizetype unreadable = 0;
    bool inTurn = true;
    // Anything but a plain run of good lines is put right by writing it afresh.
    bool redo = !read->whole;
    // Cut at the start of what was read: the rest of that line is older than
    // the newest events a start keeps.
    qsizetype start = read->whole ? 0 : content.indexOf('\n') + 1;
    if (start == 0 && !read->whole)
        start = content.size();
    while (start < content.size()) {
        const qsizetype end = content.indexOf('\n', start);
        // A line without its end is the one a power cut interrupted.
        if (end < 0) {
            redo = true;
            break;
        }
        const bool last = end + 1 == content.size();
        const Json record = Json::parse(content.constData() + start, content.constData() + end,
            nullptr, /*allow_exceptions=*/false);
        start = end + 1;
        std::optional<JournalEntry> entry;
        std::optional<quint64> done;
        if (record.is_object()) {
            done = doneOf(record);
            if (!done)
                entry = entryOf(record);
        }
        if (entry) {
            // Numbers out of turn: two players once wrote this file. Every
            // event is kept, in the order written, and numbered afresh below.
            if (entry->seq <= highest)
                inTurn = false;
            highest = std::max(highest, entry->seq);
            loaded.push_back(std::move(*entry));
            if (qsizetype(loaded.size()) > maxEvents)
                loaded.pop_front();
        } else if (done) {
            if (inTurn) {
                while (!loaded.empty() && loaded.front().seq <= *done)
                    loaded.pop_front();
            } else {
                std::erase_if(loaded, [&](const JournalEntry &held) { return held.seq <= *done; });
            }
            highest = std::max(highest, *done);
        } else {
            // Garbage where the last line should be is a torn write too; a bad
            // line further up costs only itself.
            if (!last)
                ++unreadable;
            redo = true;
            continue;
        }
        ++lines;
    }
    if (lines == 0 && unreadable > 0) {
        setAside(QStringLiteral("it is not a play journal"));
        return;
    }
    if (unreadable > 0)
        qWarning("Lines of the play journal that could not be read were left out (%lld); every "
                 "other line was kept.",
            static_cast<long long>(unreadable));
    if (!inTurn) {
        for (JournalEntry &entry : loaded)
            entry.seq = ++highest;
        redo = true;
    }
    entries = std::move(loaded);
    lastSeq = highest;
    linesInFile = lines;
    if (redo)
        rewrite();
    else
        compactIfDue();
}

void PlayJournal::setAside(const QString &why)
{
    const QString to = filePath() + QStringLiteral(".invalid-")
        + QString::number(QDateTime::currentMSecsSinceEpoch());
    disk.post([file = file, to] { file->setAside(to); });
    qWarning("The play journal was set aside and a new one begun: %s.", qPrintable(why));
}

void PlayJournal::writeLine(const QByteArray &line)
{
    // Written afresh at the next sync, this line with it.
    if (damaged)
        return;
    disk.post([file = file, line] { file->append(line); });
    ++linesInFile;
}

void PlayJournal::compactIfDue()
{
    if (!damaged && linesInFile > size() + std::max(slackLines, size() / 2))
        rewrite();
}

void PlayJournal::scheduleSync(std::chrono::milliseconds delay)
{
    unsynced = true;
    if (!syncTimer)
        syncTimer = scheduler.singleShot(delay, [this] { sync(); });
}

void PlayJournal::append(const PlayEvent &event, const QByteArray &tokenTag)
{
    entries.push_back(JournalEntry { ++lastSeq, tokenTag, event });
    // The file keeps the evicted one until the next compaction.
    if (qsizetype(entries.size()) > maxEvents)
        entries.pop_front();
    writeLine(eventLine(entries.back()));
    compactIfDue();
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
    if (entries.empty() && !damaged) {
        disk.post<bool>(
            &alive, [file = file] { return file->truncate(); },
            [this](bool ok) {
                if (!ok)
                    written(false);
            });
        linesInFile = 0;
    } else {
        writeLine(doneLine(seq));
        compactIfDue();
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
    syncTimer.reset();
    if (damaged) {
        rewrite();
        return;
    }
    if (!unsynced)
        return;
    unsynced = false;
    disk.post<bool>(
        &alive, [file = file] { return file->flush(); }, [this](bool ok) { written(ok); });
}

void PlayJournal::rewrite()
{
    damaged = false;
    unsynced = false;
    linesInFile = size();
    // Copies share the events' text; the lines are made on the disk queue.
    disk.post<bool>(
        &alive,
        [file = file, live = std::vector<JournalEntry>(entries.begin(), entries.end())] {
            return file->replace(live);
        },
        [this](bool ok) { written(ok); });
}

void PlayJournal::written(bool ok)
{
    if (ok) {
        failures = 0;
        ++syncs;
        return;
    }
    // Whatever the queue was given since fails the same way until the file
    // is written afresh; that is tried again, less often while it keeps failing.
    damaged = true;
    const auto delay = std::min<std::chrono::milliseconds>(
        syncDelay * (1 << std::min(failures, 6)), longestRetry);
    ++failures;
    scheduleSync(delay);
}

} // namespace krova
