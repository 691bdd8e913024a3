/*
 * Writes a play event as JSON with its time as UTC text, and derives the fixed-length tag that
 * stands for a device token.
 */
#include "play_event.h"

#include <QCryptographicHash>

namespace krova {

namespace {

using Json = nlohmann::ordered_json;

std::string utf8(const QString &text)
{
    return text.toStdString();
}

} // namespace

QString formatPlayedAt(PlayTime time)
{
    using namespace std::chrono;
    // Rounds down, not toward zero, so the time of day stays non-negative before 1970: one
    // microsecond before the epoch gives 1969-12-31 and 23:59:59.999999.
    const auto day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss clock(time - day);
    const auto micros = clock.subseconds().count();
    QString text = QString::asprintf("%04d-%02u-%02uT%02d:%02d:%02d.%03d", int(date.year()),
        unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
        int(clock.minutes().count()), int(clock.seconds().count()), int(micros / 1000));
    if (micros % 1000 != 0)
        text += QString::asprintf("%03d", int(micros % 1000));
    return text + QLatin1Char('Z');
}

nlohmann::ordered_json PlayEvent::toJson() const
{
    Json event = Json::object();
    event["mediaId"] = utf8(mediaId);
    event["name"] = utf8(name);
    event["kind"] = utf8(kind);
    event["playedAt"] = utf8(formatPlayedAt(playedAt));
    // An event without a duration still carries the key, with null as its value.
    event["durationMs"] = durationMs ? Json(*durationMs) : Json(nullptr);
    return event;
}

QByteArray tokenTagOf(const QString &token)
{
    if (token.isEmpty())
        return {};
    // Keeps 32 hex digits, the first 16 bytes of the digest.
    return QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
}

} // namespace krova
