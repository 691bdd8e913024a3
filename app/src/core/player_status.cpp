/*
 * Collects figures about the machine and renders them, together with the player's own status, as a
 * JSON document and as metrics in the Prometheus text format. readSystemFigures does the disk,
 * /proc and /sys reading; statusJson and statusMetrics merely format the two structs they are
 * handed, so one reading can serve both. A machine figure that could not be obtained stays an
 * empty optional: it becomes null in the JSON and is left out of the metrics, so that 0 keeps its
 * meaning as a measured value.
 */
#include "player_status.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStorageInfo>
#include <QtGlobal>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace krova {

namespace {

using ordered_json = nlohmann::ordered_json;

// UTC with milliseconds; finer digits are cut off. An instant 1,500 ms after the epoch gives
// 1970-01-01T00:00:01.500Z.
std::string isoText(Instant at)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
    return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC)
        .toString(Qt::ISODateWithMs)
        .toStdString();
}

// Divides the raw tick count, so the result is in seconds only as long as an Instant counts
// microseconds: 1,500,000 ticks give 1.5. isoText converts by duration_cast and does not depend on
// the tick.
double secondsOf(Instant at)
{
    return double(at.time_since_epoch().count()) / 1e6;
}

ordered_json optionalNumber(const std::optional<qint64> &value)
{
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Nothing is returned when the file cannot be opened, which is normal for a process that ended
// after it was listed. A file that opens but yields no data gives an empty array, so callers must
// cope with that as well. The cap bounds the memory one read can take.
std::optional<QByteArray> readSmall(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.read(64 * 1024);
}

// A label value as the text format wants it.
QByteArray labelValue(const QString &text)
{
    QByteArray out;
    // Working on single bytes is sound because the bytes of a multi-byte UTF-8 character are all
    // 0x80 or above and cannot be mistaken for a quote, backslash or newline.
    for (const char c : text.toUtf8()) {
        if (c == '\\' || c == '"')
            out += '\\';
        // A raw newline would end the sample line in the middle of the label, so it is written as
        // a backslash and an n.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Qt's default of 6 significant digits would turn a timestamp such as 1700000000.123 into 1.7e+09;
// 15 digits keep its milliseconds. NaN is spelled out by hand because the format wants this
// capitalisation.
QByteArray number(double value)
{
    if (std::isnan(value))
        return "NaN";
    return QByteArray::number(value, 'g', 15);
}

// Builds the text in call order. family() writes the header and has to come once, before the
// samples of that name, which must follow it without another family in between. gauge() does both
// for a single sample without labels.
class Metrics
{
public:
    void family(const char *name, const char *type, const char *help)
    {
        text += QByteArray("# HELP ") + name + ' ' + help + '\n';
        text += QByteArray("# TYPE ") + name + ' ' + type + '\n';
    }
    // `labels` is the inside of the braces, with its values already escaped by labelValue.
    void sample(const char *name, double value, const QByteArray &labels = {})
    {
        text += name;
        if (!labels.isEmpty())
            text += '{' + labels + '}';
        text += ' ' + number(value) + '\n';
    }
    void gauge(const char *name, const char *help, std::optional<double> value)
    {
        // An absent figure is left out rather than made up.
        if (!value)
            return;
        family(name, "gauge", help);
        sample(name, *value);
    }

    QByteArray text;
};

} // namespace

// Sums the memory of `rootPid` and its descendants in two passes: the first notes the parent of
// each process, the second walks from each process up through its parents and counts it if the
// walk meets the root. It adds up Pss, which splits shared pages among the processes using them,
// so pages shared within the tree are not counted several times over.
std::optional<qint64> treeMemoryBytes(const QString &proc, qint64 rootPid)
{
    QHash<qint64, qint64> parentOf;
    const QStringList entries = QDir(proc).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        // /proc also holds folders that are no processes; a name that is not a number is passed
        // over.
        if (!isPid)
            continue;
        const auto stat = readSmall(proc + '/' + entry + QStringLiteral("/stat"));
        if (!stat)
            continue;
        // The name in parentheses may hold anything; the fields follow its last ')'.
        const qsizetype close = stat->lastIndexOf(')');
        if (close < 0)
            continue;
        // For "42 (a) b) S 7 1" the last ')' is followed by a space, so the rest is "S 7 1": field
        // 0 is the state, field 1 the parent, 7.
        const QList<QByteArray> fields = stat->mid(close + 2).split(' ');
        if (fields.size() < 2)
            continue;
        parentOf.insert(pid, fields.at(1).toLongLong());
    }
    // Without the root there is no tree to measure; no figure is returned rather than a total of
    // 0.
    if (!parentOf.contains(rootPid))
        return std::nullopt;
    qint64 total = 0;
    for (auto it = parentOf.cbegin(); it != parentOf.cend(); ++it) {
        qint64 pid = it.key();
        // With root 100, a process 120 whose parent is 110, itself a child of 100, goes 120, 110,
        // 100 and is counted. An unknown parent reads as 0 and ends the walk. The entries were
        // read at different moments, so the step limit guarantees an end even if they happen to
        // form a loop.
        for (int depth = 0; depth < 64 && pid > 0 && pid != rootPid; ++depth)
            pid = parentOf.value(pid, 0);
        if (pid != rootPid)
            continue;
        const auto rollup
            = readSmall(proc + '/' + QString::number(it.key()) + QStringLiteral("/smaps_rollup"));
        // A process that has ended, or whose file may not be read, adds nothing; the total then
        // covers the remaining ones.
        if (!rollup)
            continue;
        for (const QByteArray &line : rollup->split('\n')) {
            // The colon matters: it keeps out lines such as "Pss_Anon:", which are parts of the
            // same sum.
            if (!line.startsWith("Pss:"))
                continue;
            const QList<QByteArray> parts = line.mid(4).simplified().split(' ');
            // The kernel gives kB: "Pss:   1234 kB" is reduced to "1234 kB" and adds 1234 * 1024 =
            // 1,263,616 bytes.
            total += parts.value(0).toLongLong() * 1024;
            break;
        }
    }
    return total;
}

// Returns the first zone whose type looks like a processor's, or else the first zone that gave a
// number. With "acpitz" at 27800 and "x86_pkg_temp" at 45000 the result is 45.0; with "acpitz"
// alone it is 27.8.
std::optional<double> cpuTemperature(const QString &thermal)
{
    std::optional<double> first;
    const QStringList zones
        = QDir(thermal).entryList({ QStringLiteral("thermal_zone*") }, QDir::Dirs | QDir::System);
    for (const QString &zone : zones) {
        const auto temp = readSmall(thermal + '/' + zone + QStringLiteral("/temp"));
        if (!temp)
            continue;
        bool ok = false;
        // The kernel reports thousandths of a degree as an integer. `ok` is checked afterwards
        // because text that is no number converts to 0, a believable temperature.
        const double celsius = temp->trimmed().toLongLong(&ok) / 1000.0;
        if (!ok)
            continue;
        // A zone whose type cannot be read matches none of the names but can still serve as the
        // fallback.
        const QByteArray type
            = readSmall(thermal + '/' + zone + QStringLiteral("/type")).value_or("").toLower();
        if (type.contains("cpu") || type.contains("pkg") || type.contains("soc")
            || type.contains("core"))
            return celsius;
        if (!first)
            first = celsius;
    }
    return first;
}

// Reads everything on the calling thread, and the walk through the cache takes longer the more
// files it holds.
SystemFigures readSystemFigures(const QString &cacheFolder)
{
    SystemFigures figures;
    // For a missing folder or a symbolic link both cache figures stay unset, while an empty folder
    // gives a measured 0.
    if (QFileInfo(cacheFolder).isDir() && !QFileInfo(cacheFolder).isSymLink()) {
        qint64 bytes = 0;
        // Links are left out, so files outside the cache folder are not added to its size; hidden
        // files count.
        QDirIterator files(cacheFolder, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
            QDirIterator::Subdirectories);
        while (files.hasNext()) {
            files.next();
            bytes += files.fileInfo().size();
        }
        figures.cacheBytes = bytes;
        const QStorageInfo storage(cacheFolder);
        if (storage.isValid())
            figures.freeBytes = storage.bytesAvailable();
    }
    figures.memoryBytes = treeMemoryBytes(QStringLiteral("/proc"), qint64(::getpid()));
    figures.cpuTemperatureCelsius = cpuTemperature(QStringLiteral("/sys/class/thermal"));
    return figures;
}

// The ordered JSON type keeps the keys in the order they are assigned here, so moving a line
// changes the output.
QByteArray statusJson(const PlayerStatus &status, const SystemFigures &system)
{
    ordered_json document;
    document["version"] = status.version.toStdString();
    document["uptimeSeconds"] = status.uptimeSeconds;
    document["paired"] = status.paired;
    document["link"] = { { "state", status.link.toStdString() },
        { "lastPollAt",
            status.lastPollAt ? ordered_json(isoText(*status.lastPollAt))
                              : ordered_json(nullptr) } };
    if (status.revision) {
        // The cast makes a whole revision print as 7, where a floating-point value would print as
        // 7.0.
        ordered_json revision = status.revisionIsInteger ? ordered_json(qint64(*status.revision))
                                                         : ordered_json(*status.revision);
        document["program"]
            = { { "revision", revision }, { "itemCount", status.itemCount.value_or(0) } };
    } else {
        document["program"] = nullptr;
    }
    if (status.onShow) {
        document["onShow"] = { { "id", status.onShow->id.toStdString() },
            { "mediaId", status.onShow->mediaId.toStdString() },
            { "type", status.onShow->type.toStdString() },
            { "kind", status.onShow->kind.toStdString() },
            { "since", isoText(status.onShow->since) } };
    } else {
        document["onShow"] = nullptr;
    }
    document["display"]
        = { { "awake",
                status.displayAwake ? ordered_json(*status.displayAwake) : ordered_json(nullptr) },
              { "wakeLock", status.wakeLock.toStdString() } };
    document["pendingPlays"] = status.pendingPlays;
    document["cache"] = { { "bytes", optionalNumber(system.cacheBytes) },
        { "freeBytes", optionalNumber(system.freeBytes) } };
    document["memoryBytes"] = optionalNumber(system.memoryBytes);
    document["cpuTemperatureCelsius"] = system.cpuTemperatureCelsius
        ? ordered_json(*system.cpuTemperatureCelsius)
        : ordered_json(nullptr);
    document["counters"] = { { "plays", status.plays }, { "polls", status.polls },
        { "pollFailures", status.pollFailures } };
    // Made an array explicitly so that a player without errors reports [] and not null.
    ordered_json errors = ordered_json::array();
    for (const ErrorRecord &error : status.lastErrors) {
        errors.push_back({ { "kind", error.kind.toStdString() },
            { "itemId",
                error.itemId.isEmpty() ? ordered_json(nullptr)
                                       : ordered_json(error.itemId.toStdString()) },
            { "itemKind", error.itemKind.toStdString() }, { "count", error.count },
            { "lastAt", isoText(error.lastAt) } });
    }
    document["errors"] = std::move(errors);
    // The `replace` handler puts a replacement character where a string holds invalid UTF-8; the
    // default handler would throw and there would be no document at all.
    return QByteArray::fromStdString(
               document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
        + '\n';
}

// Optional values are tested before they are dereferenced in an argument, since gauge() would look
// at them too late.
QByteArray statusMetrics(const PlayerStatus &status, const SystemFigures &system)
{
    Metrics m;
    m.family("krova_build_info", "gauge", "The player's version.");
    // The version is text and a sample can hold just a number, so it travels as a label on a
    // constant 1.
    m.sample("krova_build_info", 1, "version=\"" + labelValue(status.version) + '"');
    m.gauge("krova_uptime_seconds", "Time since the player started.", double(status.uptimeSeconds));
    m.gauge("krova_paired", "1 when the player holds a device token.", status.paired ? 1 : 0);
    m.family("krova_link_state", "gauge", "1 for the link state the player is in.");
    // One sample per known state: "offline" gives offline 1 and the other three 0. A link text
    // outside this list gives 0 for all four.
    for (const char *state : { "connecting", "online", "offline", "none" })
        m.sample("krova_link_state", status.link == QLatin1String(state) ? 1 : 0,
            QByteArray("state=\"") + state + '"');
    if (status.lastPollAt)
        m.gauge("krova_last_poll_timestamp_seconds", "When the program was last fetched.",
            secondsOf(*status.lastPollAt));
    if (status.itemCount)
        m.gauge("krova_program_items", "Items in the program.", double(*status.itemCount));
    if (status.displayAwake)
        m.gauge("krova_display_awake", "1 while the display is kept on, 0 in standby.",
            *status.displayAwake ? 1 : 0);
    // Any wake lock text other than "held" becomes 0 here; the JSON document carries the text
    // itself.
    m.gauge("krova_wake_lock_held", "1 while the session is kept from going idle.",
        status.wakeLock == QLatin1String("held") ? 1 : 0);
    m.gauge("krova_pending_plays", "Plays in the journal not yet taken by the service.",
        double(status.pendingPlays));
    m.family("krova_plays_total", "counter", "Items that came on screen.");
    m.sample("krova_plays_total", double(status.plays));
    m.family("krova_polls_total", "counter", "Polls of the program.");
    m.sample("krova_polls_total", double(status.polls));
    m.family("krova_poll_failures_total", "counter", "Polls of the program that failed.");
    m.sample("krova_poll_failures_total", double(status.pollFailures));
    m.family("krova_item_errors_total", "counter", "Items that failed, by error and item kind.");
    // Takes errorTotals, while the JSON lists lastErrors. Each pair of kind and item kind may
    // occur once in it, because a repeated pair would write the same series twice. With no errors
    // the family header stands alone.
    for (const ErrorRecord &error : status.errorTotals) {
        m.sample("krova_item_errors_total", double(error.count),
            "kind=\"" + labelValue(error.kind) + "\",item_kind=\"" + labelValue(error.itemKind)
                + '"');
    }
    if (system.cacheBytes)
        m.gauge("krova_cache_bytes", "Size of the media cache.", double(*system.cacheBytes));
    if (system.freeBytes)
        m.gauge("krova_cache_free_bytes", "Space free where the media cache is.",
            double(*system.freeBytes));
    if (system.memoryBytes)
        m.gauge("krova_memory_bytes", "Proportional memory of the player and its child processes.",
            double(*system.memoryBytes));
    if (system.cpuTemperatureCelsius)
        m.gauge("krova_cpu_temperature_celsius", "Temperature of the CPU.",
            *system.cpuTemperatureCelsius);
    return m.text;
}

} // namespace krova
