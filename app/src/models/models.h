#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringView>
#include <chrono>
#include <compare>
#include <concepts>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <variant>

// The program document decoded into immutable records, and the date-time
// parser for its wake-up time. Pure computations: any thread may read the
// records once they are built, since nothing changes them afterwards.
namespace krova {

// A JSON number as the document wrote it: a 64-bit integer when written
// without fraction or exponent, a double otherwise.
//
// Integers beyond the 64-bit signed range (nlohmann reads large non-negative
// ones as unsigned, and anything beyond 64 bits as a double) are held as the
// nearest double: the document's value stays comparable, only its last digits
// are lost, and it is never wrapped into a different number.
class JsonNumber
{
public:
    constexpr JsonNumber() = default;
    template <std::signed_integral T>
    constexpr JsonNumber(T value)
        : m_value(qint64(value))
    { }
    template <std::floating_point T>
    constexpr JsonNumber(T value)
        : m_value(double(value))
    { }

    // None unless `value` is a JSON number.
    [[nodiscard]] static std::optional<JsonNumber> fromJson(const nlohmann::json &value);

    [[nodiscard]] bool isInteger() const noexcept
    {
        return std::holds_alternative<qint64>(m_value);
    }
    [[nodiscard]] double toDouble() const noexcept;
    // Truncates toward zero. Values beyond the 64-bit range saturate at its
    // ends and NaN gives 0, so no input can make the conversion undefined.
    [[nodiscard]] qint64 toWhole() const noexcept;

    // By numeric value, exactly (3 == 3.0, and 2^53 + 1 > 2^53 as a double);
    // NaN is unordered and unequal to everything.
    friend std::partial_ordering operator<=>(const JsonNumber &a, const JsonNumber &b) noexcept;
    friend bool operator==(const JsonNumber &a, const JsonNumber &b) noexcept
    {
        return (a <=> b) == std::partial_ordering::equivalent;
    }

private:
    std::variant<qint64, double> m_value { qint64(0) };
};

// A parsed ISO 8601 date-time. QDateTime keeps whole milliseconds only, so the
// microseconds beyond them travel alongside; std::chrono microseconds since
// the epoch would not do since the six-digit years reach past their range.
class DateTime
{
public:
    // `dateTime` is Qt::UTC for an instant, Qt::LocalTime for a device-local
    // time, and has no sub-millisecond part; `microsecond` is 0..999.
    DateTime(QDateTime dateTime, int microsecond);

    [[nodiscard]] bool isUtc() const { return m_dateTime.timeSpec() == Qt::UTC; }
    // Millisecond precision; the microseconds beyond are in microsecond().
    [[nodiscard]] const QDateTime &toQDateTime() const noexcept { return m_dateTime; }
    [[nodiscard]] int microsecond() const noexcept { return m_microsecond; }

    friend bool operator==(const DateTime &a, const DateTime &b)
    {
        return a.isUtc() == b.isUtc() && a.m_dateTime == b.m_dateTime
            && a.m_microsecond == b.m_microsecond;
    }

private:
    QDateTime m_dateTime;
    int m_microsecond = 0;
};

// Parses the ISO 8601 forms the service sends (year of 4 to 6 digits):
//   [+|-]YYYY[YY] [-] MM [-] DD
//   [ (T|' ') hh [ [:] mm [ [:] ss [ (.|,) fraction ] ] ] [ [' '] (Z|z|(+|-)hh[[:]mm]) ] ]
// The whole text must match. With a zone the result is a UTC instant, without
// one a local time of the device (one that a daylight-saving change skips is
// moved forward by the skip). Of the fraction the first six digits count.
// Fields are checked against the calendar (month 1-12, the day within its
// month in the proleptic Gregorian calendar, year 0 being 1 BC); hour 0-23,
// or 24 when minutes, seconds and fraction are zero, meaning the end of that
// day; minute 0-59; second 0-59, or 60 for a leap second, counted as the
// first second of the next minute; zone offset up to 23:59. Anything else
// gives none.
[[nodiscard]] std::optional<DateTime> parseIso8601(QStringView text);

class ProgramItem;
class Program;
// Records are shared read-only between the controller, the views and the
// cache; each holder keeps one alive for as long as it needs it. Items have
// their own pointers so a view can keep its item after the program is gone.
using ProgramItemPtr = std::shared_ptr<const ProgramItem>;
using ProgramPtr = std::shared_ptr<const Program>;

// One entry of a program: what to show, how and for how long.
class ProgramItem
{
    struct Key
    {
        explicit Key() = default;
    };

public:
    // Throws TypeMismatchError when `member` is not an object or a member it
    // reads has the wrong type.
    [[nodiscard]] static ProgramItemPtr fromJson(const nlohmann::json &member);

    [[nodiscard]] const QString &id() const noexcept { return m_id; }
    [[nodiscard]] const QString &mediaId() const noexcept { return m_mediaId; }
    [[nodiscard]] const QString &type() const noexcept { return m_type; }
    [[nodiscard]] const QString &kind() const noexcept { return m_kind; }
    [[nodiscard]] const QString &name() const noexcept { return m_name; }
    [[nodiscard]] const QString &src() const noexcept { return m_src; }
    [[nodiscard]] std::optional<qint64> refreshSec() const noexcept { return m_refreshSec; }
    [[nodiscard]] std::optional<qint64> durationMs() const noexcept { return m_durationMs; }
    [[nodiscard]] qint64 rotate() const noexcept { return m_rotate; }

    // How long the item is shown; none means until its view reports the end.
    [[nodiscard]] std::optional<std::chrono::milliseconds> effectiveDuration() const;
    // The media address, service paths prefixed with the service origin.
    [[nodiscard]] QString absoluteSrc(QStringView origin) const;

    // Public for std::make_shared only; Key keeps construction inside fromJson.
    ProgramItem(Key, QString id, QString mediaId, QString type, QString kind, QString name,
        QString src, std::optional<qint64> refreshSec, std::optional<qint64> durationMs,
        qint64 rotate);

private:
    QString m_id;
    QString m_mediaId;
    QString m_type;
    QString m_kind;
    QString m_name;
    QString m_src;
    std::optional<qint64> m_refreshSec;
    std::optional<qint64> m_durationMs;
    qint64 m_rotate = 0;
};

// The most a program may hold, as answered and as stored: a larger one is
// refused whole (ProgramTooLargeError), so that decoding one stays small next
// to what a player may use. Signage programs hold tens of items.
struct ProgramLimits
{
    static constexpr qint64 maxBytes = qint64(4) * 1024 * 1024;
    static constexpr qsizetype maxItems = 5000;
};

// What a screen is to show: the decoded program document.
class Program
{
    struct Key
    {
        explicit Key() = default;
    };

public:
    // Throws TypeMismatchError when `document` is not an object or a member it
    // reads, or one of its items, has the wrong type, and ProgramTooLargeError
    // beyond ProgramLimits::maxItems; nothing is built then.
    [[nodiscard]] static ProgramPtr fromJson(const nlohmann::json &document);

    [[nodiscard]] const JsonNumber &revision() const noexcept { return m_revision; }
    [[nodiscard]] const std::optional<QString> &playlistId() const noexcept { return m_playlistId; }
    [[nodiscard]] const std::optional<QString> &playlistName() const noexcept
    {
        return m_playlistName;
    }
    [[nodiscard]] qint64 rotate() const noexcept { return m_rotate; }
    [[nodiscard]] const JsonNumber &rebootToken() const noexcept { return m_rebootToken; }
    [[nodiscard]] const std::optional<DateTime> &nextWakeAt() const noexcept
    {
        return m_nextWakeAt;
    }
    [[nodiscard]] const QList<ProgramItemPtr> &items() const noexcept { return m_items; }
    // The document the program was decoded from, as it came.
    [[nodiscard]] const nlohmann::json &document() const noexcept { return *m_document; }

    // Public for std::make_shared only; Key keeps construction inside fromJson.
    Program(Key, JsonNumber revision, std::optional<QString> playlistId,
        std::optional<QString> playlistName, qint64 rotate, JsonNumber rebootToken,
        std::optional<DateTime> nextWakeAt, QList<ProgramItemPtr> items,
        std::shared_ptr<const nlohmann::json> document);

private:
    JsonNumber m_revision;
    std::optional<QString> m_playlistId;
    std::optional<QString> m_playlistName;
    qint64 m_rotate = 0;
    JsonNumber m_rebootToken;
    std::optional<DateTime> m_nextWakeAt;
    QList<ProgramItemPtr> m_items;
    std::shared_ptr<const nlohmann::json> m_document;
};

} // namespace krova
