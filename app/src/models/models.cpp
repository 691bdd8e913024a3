#include "models.h"

#include "errors.h"

#include <QDate>
#include <QTime>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace krova {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// JsonNumber

namespace {

// 2^63, exactly representable; every double below it and at or above its
// negative converts to qint64 without overflow.
constexpr double kTwo63 = 9223372036854775808.0;

std::partial_ordering compareMixed(qint64 i, double d) noexcept
{
    if (std::isnan(d))
        return std::partial_ordering::unordered;
    if (d >= kTwo63)
        return std::partial_ordering::less;
    if (d < -kTwo63)
        return std::partial_ordering::greater;
    // Comparing in double would round i; compare whole parts as integers, then
    // the (exactly computed) fraction.
    const double whole = std::trunc(d);
    const auto w = static_cast<qint64>(whole);
    if (i != w)
        return i <=> w;
    return 0.0 <=> (d - whole);
}

} // namespace

std::optional<JsonNumber> JsonNumber::fromJson(const Json &value)
{
    // is_number_integer() is also true for unsigned values, so ask that first.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= std::uint64_t(std::numeric_limits<qint64>::max()))
            return JsonNumber(qint64(u));
        return JsonNumber(double(u));
    }
    if (value.is_number_integer())
        return JsonNumber(value.get<std::int64_t>());
    if (value.is_number_float())
        return JsonNumber(value.get<double>());
    return std::nullopt;
}

double JsonNumber::toDouble() const noexcept
{
    if (const auto *i = std::get_if<qint64>(&m_value))
        return double(*i);
    return std::get<double>(m_value);
}

qint64 JsonNumber::toWhole() const noexcept
{
    if (const auto *i = std::get_if<qint64>(&m_value))
        return *i;
    const double d = std::get<double>(m_value);
    if (std::isnan(d))
        return 0;
    if (d >= kTwo63)
        return std::numeric_limits<qint64>::max();
    if (d < -kTwo63)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(d);
}

std::partial_ordering operator<=>(const JsonNumber &a, const JsonNumber &b) noexcept
{
    const auto *ai = std::get_if<qint64>(&a.m_value);
    const auto *bi = std::get_if<qint64>(&b.m_value);
    if (ai && bi)
        return *ai <=> *bi;
    if (ai)
        return compareMixed(*ai, std::get<double>(b.m_value));
    if (bi)
        return 0 <=> compareMixed(*bi, std::get<double>(a.m_value));
    return std::get<double>(a.m_value) <=> std::get<double>(b.m_value);
}

// ---------------------------------------------------------------------------
// ISO 8601 date-time

DateTime::DateTime(QDateTime dateTime, int microsecond)
    : m_dateTime(std::move(dateTime))
    , m_microsecond(microsecond)
{
    Q_ASSERT(microsecond >= 0 && microsecond < 1000);
}

namespace {

// The fields as written, before any range check.
struct DateTimeFields
{
    qint64 year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0; // the fraction's first six digits
    bool hasZone = false;
    int zoneSign = 1;
    int zoneHours = 0;
    int zoneMinutes = 0;
};

bool isAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// Reads the text left to right; only ASCII digits count as digits.
class Scanner
{
public:
    Scanner(QStringView text, qsizetype pos)
        : m_text(text)
        , m_pos(pos)
    { }

    [[nodiscard]] bool atEnd() const { return m_pos == m_text.size(); }
    [[nodiscard]] qsizetype pos() const { return m_pos; }
    void seek(qsizetype pos) { m_pos = pos; }

    bool take(char16_t c)
    {
        if (atEnd() || m_text[m_pos] != c)
            return false;
        ++m_pos;
        return true;
    }

    // Exactly two digits, or none and nothing consumed.
    std::optional<int> twoDigits()
    {
        if (m_text.size() - m_pos < 2 || !isAsciiDigit(m_text[m_pos])
            || !isAsciiDigit(m_text[m_pos + 1]))
            return std::nullopt;
        const int value
            = (m_text[m_pos].unicode() - u'0') * 10 + (m_text[m_pos + 1].unicode() - u'0');
        m_pos += 2;
        return value;
    }

    // One or more digits; the first six as microseconds, the rest ignored.
    std::optional<int> fraction()
    {
        int value = 0;
        int count = 0;
        for (; !atEnd() && isAsciiDigit(m_text[m_pos]); ++m_pos, ++count) {
            if (count < 6)
                value = value * 10 + (m_text[m_pos].unicode() - u'0');
        }
        if (count == 0)
            return std::nullopt;
        for (; count < 6; ++count)
            value *= 10;
        return value;
    }

private:
    QStringView m_text;
    qsizetype m_pos;
};

// Optional groups are taken greedily without backtracking: what may follow a
// skipped group (a zone or the end) never starts with ':' or a digit, so a
// group that matches is never one that had to be skipped.
bool scanTime(Scanner &s, DateTimeFields &f)
{
    const auto hour = s.twoDigits();
    if (!hour)
        return false;
    f.hour = *hour;

    const auto beforeMinutes = s.pos();
    s.take(u':');
    const auto minute = s.twoDigits();
    if (!minute) {
        s.seek(beforeMinutes);
        return true;
    }
    f.minute = *minute;

    const auto beforeSeconds = s.pos();
    s.take(u':');
    const auto second = s.twoDigits();
    if (!second) {
        s.seek(beforeSeconds);
        return true;
    }
    f.second = *second;

    if (s.take(u'.') || s.take(u',')) {
        const auto fraction = s.fraction();
        if (!fraction)
            return false;
        f.microsecond = *fraction;
    }
    return true;
}

bool scanZone(Scanner &s, DateTimeFields &f)
{
    const auto start = s.pos();
    s.take(u' ');
    if (s.take(u'Z') || s.take(u'z')) {
        f.hasZone = true;
        return true;
    }
    const int sign = s.take(u'+') ? 1 : s.take(u'-') ? -1 : 0;
    if (sign == 0) {
        s.seek(start);
        return true;
    }
    const auto hours = s.twoDigits();
    if (!hours)
        return false;
    f.hasZone = true;
    f.zoneSign = sign;
    f.zoneHours = *hours;
    const auto beforeMinutes = s.pos();
    s.take(u':');
    if (const auto minutes = s.twoDigits())
        f.zoneMinutes = *minutes;
    else
        s.seek(beforeMinutes);
    return true;
}

// Everything after a year of the given length; none unless it all matches.
std::optional<DateTimeFields> scanAfterYear(QStringView text, qsizetype pos, qint64 year)
{
    Scanner s(text, pos);
    DateTimeFields f;
    f.year = year;
    s.take(u'-');
    const auto month = s.twoDigits();
    if (!month)
        return std::nullopt;
    s.take(u'-');
    const auto day = s.twoDigits();
    if (!day)
        return std::nullopt;
    f.month = *month;
    f.day = *day;
    if (s.atEnd())
        return f;
    if (!s.take(u'T') && !s.take(u' '))
        return std::nullopt;
    if (!scanTime(s, f) || !scanZone(s, f) || !s.atEnd())
        return std::nullopt;
    return f;
}

std::optional<DateTimeFields> scanDateTime(QStringView text)
{
    qsizetype pos = 0;
    qint64 sign = 1;
    if (!text.isEmpty() && (text[0] == u'+' || text[0] == u'-')) {
        sign = text[0] == u'-' ? -1 : 1;
        ++pos;
    }
    qsizetype digits = 0;
    while (pos + digits < text.size() && digits < 6 && isAsciiDigit(text[pos + digits]))
        ++digits;
    // The year takes as many digits as it can while the rest still matches.
    for (qsizetype length = digits; length >= 4; --length) {
        qint64 year = 0;
        for (qsizetype i = 0; i < length; ++i)
            year = year * 10 + (text[pos + i].unicode() - u'0');
        if (auto fields = scanAfterYear(text, pos + length, sign * year))
            return fields;
    }
    return std::nullopt;
}

// A wall-clock time that a daylight-saving change skips is moved forward by
// the length of the skip (02:30 becomes 03:30), as the device's clock moves.
QDateTime toLocalTime(const QDateTime &wallClock)
{
    const QDateTime local(wallClock.date(), wallClock.time(), Qt::LocalTime);
    if (local.isValid())
        return local;
    // The offset in force a day earlier is the one from before the skip.
    const QDateTime dayBefore(wallClock.date().addDays(-1), wallClock.time(), Qt::LocalTime);
    return QDateTime::fromMSecsSinceEpoch(
        wallClock.toMSecsSinceEpoch() - dayBefore.offsetFromUtc() * qint64(1000), Qt::LocalTime);
}

std::optional<DateTime> toDateTime(const DateTimeFields &f)
{
    // QDate has no year 0: ISO year 0 is its -1 (1 BC), -1 its -2, and so on.
    const int qtYear = int(f.year > 0 ? f.year : f.year - 1);
    const QDate date(qtYear, f.month, f.day); // invalid unless the day exists
    const bool endOfDay = f.hour == 24 && f.minute == 0 && f.second == 0 && f.microsecond == 0;
    if (!date.isValid() || (f.hour > 23 && !endOfDay) || f.minute > 59 || f.second > 60
        || f.zoneHours > 23 || f.zoneMinutes > 59)
        return std::nullopt;

    // Build the wall-clock value in UTC so that carrying into the next day or
    // minute and taking off the offset never meet a daylight-saving gap.
    const QTime time(endOfDay ? 0 : f.hour, f.minute, std::min(f.second, 59), f.microsecond / 1000);
    QDateTime value(date, time, Qt::UTC);
    if (endOfDay)
        value = value.addDays(1);
    if (f.second == 60)
        value = value.addSecs(1);
    if (f.hasZone)
        value = value.addSecs(-qint64(f.zoneSign) * (f.zoneHours * 3600 + f.zoneMinutes * 60));
    else
        value = toLocalTime(value);
    if (!value.isValid())
        return std::nullopt;
    return DateTime(value, f.microsecond % 1000);
}

} // namespace

std::optional<DateTime> parseIso8601(QStringView text)
{
    const auto fields = scanDateTime(text);
    if (!fields)
        return std::nullopt;
    return toDateTime(*fields);
}

// ---------------------------------------------------------------------------
// Program document

namespace {

// Reads members of one JSON object; absent and null are alike, and a member
// of another type ends decoding with TypeMismatchError.
class MemberReader
{
public:
    MemberReader(const Json &object, const char *record)
        : m_object(object)
        , m_record(record)
    {
        if (!object.is_object())
            throw TypeMismatchError(std::string(record) + " is not a JSON object");
    }

    // Null when absent or JSON null.
    [[nodiscard]] const Json *find(const char *key) const
    {
        const auto it = m_object.find(key);
        return it == m_object.end() || it->is_null() ? nullptr : &*it;
    }

    [[nodiscard]] std::optional<QString> text(const char *key) const
    {
        const Json *value = find(key);
        if (!value)
            return std::nullopt;
        if (!value->is_string())
            mismatch(key, "text");
        return QString::fromStdString(value->get_ref<const std::string &>());
    }

    [[nodiscard]] std::optional<JsonNumber> number(const char *key) const
    {
        const Json *value = find(key);
        if (!value)
            return std::nullopt;
        auto number = JsonNumber::fromJson(*value);
        if (!number)
            mismatch(key, "a number");
        return number;
    }

    [[nodiscard]] std::optional<qint64> whole(const char *key) const
    {
        const auto value = number(key);
        return value ? std::optional(value->toWhole()) : std::nullopt;
    }

    [[noreturn]] void mismatch(const char *key, const char *expected) const
    {
        throw TypeMismatchError(
            std::string(m_record) + " member \"" + key + "\" is not " + expected);
    }

private:
    const Json &m_object;
    const char *m_record;
};

QList<ProgramItemPtr> readItems(const MemberReader &read)
{
    const Json *items = read.find("items");
    if (!items)
        return {};
    if (!items->is_array())
        read.mismatch("items", "an array");
    if (qsizetype(items->size()) > ProgramLimits::maxItems)
        throw ProgramTooLargeError("the program is too large: " + std::to_string(items->size())
            + " items, more than " + std::to_string(ProgramLimits::maxItems));
    QList<ProgramItemPtr> result;
    result.reserve(qsizetype(items->size()));
    for (const Json &item : *items)
        result.append(ProgramItem::fromJson(item));
    return result;
}

std::optional<DateTime> readWakeTime(const MemberReader &read)
{
    // A wake time in any other form is treated as none, never as a failure.
    const Json *value = read.find("nextWakeAt");
    if (!value || !value->is_string())
        return std::nullopt;
    return parseIso8601(QString::fromStdString(value->get_ref<const std::string &>()));
}

} // namespace

ProgramItem::ProgramItem(Key, QString id, QString mediaId, QString type, QString kind, QString name,
    QString src, std::optional<qint64> refreshSec, std::optional<qint64> durationMs, qint64 rotate)
    : m_id(std::move(id))
    , m_mediaId(std::move(mediaId))
    , m_type(std::move(type))
    , m_kind(std::move(kind))
    , m_name(std::move(name))
    , m_src(std::move(src))
    , m_refreshSec(refreshSec)
    , m_durationMs(durationMs)
    , m_rotate(rotate)
{ }

ProgramItemPtr ProgramItem::fromJson(const Json &member)
{
    const MemberReader read(member, "program item");
    // Read in the document's order so that the first wrong member is the one reported.
    auto id = read.text("id");
    if (!id)
        throw TypeMismatchError("program item has no \"id\"");
    auto mediaId = read.text("mediaId").value_or(QString());
    auto type = read.text("type").value_or(QString());
    auto kind = read.text("kind").value_or(QStringLiteral("file"));
    auto name = read.text("name").value_or(QString());
    auto src = read.text("src").value_or(QString());
    // Checked for their type only; the player has no use for them.
    (void)read.text("mimeType");
    (void)read.text("provider");
    auto refreshSec = read.whole("refreshSec");
    auto durationMs = read.whole("durationMs");
    (void)read.text("transition");
    const qint64 rotate = read.whole("rotate").value_or(0);
    return std::make_shared<const ProgramItem>(Key(), std::move(*id), std::move(mediaId),
        std::move(type), std::move(kind), std::move(name), std::move(src), refreshSec, durationMs,
        rotate);
}

std::optional<std::chrono::milliseconds> ProgramItem::effectiveDuration() const
{
    using namespace std::chrono_literals;
    if (m_durationMs)
        return std::chrono::milliseconds(*m_durationMs);
    if (m_type == u"VIDEO")
        return std::nullopt; // until the video ends
    if (m_type == u"URL" || m_type == u"HTML")
        return 30s;
    return 10s;
}

QString ProgramItem::absoluteSrc(QStringView origin) const
{
    if (m_src.startsWith(u"http://") || m_src.startsWith(u"https://"))
        return m_src;
    // No separator is added: service paths begin with "/".
    return origin.toString() + m_src;
}

Program::Program(Key, JsonNumber revision, std::optional<QString> playlistId,
    std::optional<QString> playlistName, qint64 rotate, JsonNumber rebootToken,
    std::optional<DateTime> nextWakeAt, QList<ProgramItemPtr> items,
    std::shared_ptr<const Json> document)
    : m_revision(revision)
    , m_playlistId(std::move(playlistId))
    , m_playlistName(std::move(playlistName))
    , m_rotate(rotate)
    , m_rebootToken(rebootToken)
    , m_nextWakeAt(std::move(nextWakeAt))
    , m_items(std::move(items))
    , m_document(std::move(document))
{ }

ProgramPtr Program::fromJson(const Json &document)
{
    const MemberReader read(document, "program");
    // Read in the document's order so that the first wrong member is the one
    // reported. Members checked but dropped are no longer used by the player;
    // "power" is accepted whatever it holds and not read at all.
    (void)read.text("screenId");
    const JsonNumber revision = read.number("revision").value_or(JsonNumber());
    (void)read.text("scheduleId");
    auto playlistId = read.text("playlistId");
    auto playlistName = read.text("playlistName");
    (void)read.whole("defaultImageMs");
    const qint64 rotate = read.whole("rotate").value_or(0);
    const JsonNumber rebootToken = read.number("rebootToken").value_or(JsonNumber());
    auto nextWakeAt = readWakeTime(read);
    auto items = readItems(read);
    return std::make_shared<const Program>(Key(), revision, std::move(playlistId),
        std::move(playlistName), rotate, rebootToken, std::move(nextWakeAt), std::move(items),
        std::make_shared<const Json>(document));
}

} // namespace krova
