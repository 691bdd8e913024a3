// Bytes -> text -> parseIso8601, checked against an independent reading of the
// same grammar with a regular expression and QDateTime arithmetic.
#include "models.h"

#include <QDate>
#include <QRegularExpression>
#include <QTime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const char *what, const QString &text)
{
    std::fprintf(stderr, "fuzz_date: %s for \"%s\"\n", what, qPrintable(text));
    std::abort();
}

// Groups 1 to 8 hold sign, year, month, day, hour, minute, second and fraction; 9 is the whole
// zone, 10 to 12 its sign, hours and minutes. A zone can only follow a time. The year takes up to
// six digits but gives back what month and day need, so "20240102" reads as 2024-01-02.
const QRegularExpression &grammar()
{
    static const QRegularExpression re(QRegularExpression::anchoredPattern(
        uR"(([+-]?)(\d{4,6})-?(\d\d)-?(\d\d))"
        uR"((?:[ T](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?)"
        uR"(( ?[zZ]| ?([-+])(\d\d)(?::?(\d\d))?)?)?)"));
    return re;
}

int number(const QRegularExpressionMatch &m, int group)
{
    return m.captured(group).toInt(); // empty (group absent) gives 0
}

struct Expected
{
    QDateTime value; // invalid for a local time skipped by a daylight-saving change
    QDateTime wallClock; // as written, in Qt::UTC
    bool isUtc = false;
    int microsecond = 0;
};

// What the parser should give, or none.
std::optional<Expected> expected(const QString &text)
{
    const auto m = grammar().match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const qint64 year = m.captured(2).toLongLong() * (m.captured(1) == u"-" ? -1 : 1);
    const int month = number(m, 3), day = number(m, 4), hour = number(m, 5), minute = number(m, 6),
              second = number(m, 7);
    // Padding or cutting to six digits gives microseconds: "5" becomes 500000, and "1234567"
    // becomes 123456, without rounding.
    const int micro = m.captured(8).left(6).leftJustified(6, u'0').toInt();
    const bool hasZone = m.capturedLength(9) > 0;
    const int zoneHours = number(m, 11), zoneMinutes = number(m, 12);

    // QDate has no year 0, so years up to 0 move down by one: "0000" becomes -1 and "-0001"
    // becomes -2.
    const QDate date(int(year > 0 ? year : year - 1), month, day);
    const bool endOfDay = hour == 24 && minute == 0 && second == 0 && micro == 0;
    if (!date.isValid() || (hour > 23 && !endOfDay) || minute > 59 || second > 60 || zoneHours > 23
        || zoneMinutes > 59)
        return std::nullopt;
    // Hour 24 and second 60 are carried over by addMSecs below: 23:59:60 becomes 00:00:00 of the
    // next day.
    const qint64 msOfDay = ((hour * 60LL + minute) * 60 + second) * 1000 + micro / 1000;
    Expected result;
    result.wallClock = QDateTime(date, QTime(0, 0), Qt::UTC).addMSecs(msOfDay);
    result.isUtc = hasZone;
    result.microsecond = micro % 1000;
    if (hasZone) {
        const int sign = m.captured(10) == u"-" ? -1 : 1;
        // The offset is taken off to reach UTC: 12:00+02:00 gives 10:00.
        result.value = result.wallClock.addSecs(-sign * (zoneHours * 3600LL + zoneMinutes * 60));
    } else {
        result.value = QDateTime(result.wallClock.date(), result.wallClock.time(), Qt::LocalTime);
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto parsed = krova::parseIso8601(text);
    const auto want = expected(text);
    // Both readings must agree on rejection too; past the next check, both hold a value.
    if (parsed.has_value() != want.has_value())
        fail(parsed ? "accepted, the grammar rejects" : "rejected, the grammar accepts", text);
    if (!parsed)
        return 0;
    const QDateTime &got = parsed->toQDateTime();
    if (!got.isValid() || parsed->isUtc() != want->isUtc)
        fail("invalid, or UTC instant and local time confused", text);
    if (parsed->microsecond() != want->microsecond)
        fail("microseconds differ", text);
    // A skipped local time has no exact expected value, so the parsed clock reading, compared as
    // if it were UTC, must only be later than the one written.
    if (want->value.isValid() ? got != want->value
                              : QDateTime(got.date(), got.time(), Qt::UTC) <= want->wallClock)
        fail(
            want->value.isValid() ? "value differs" : "skipped local time not moved forward", text);
    return 0;
}
