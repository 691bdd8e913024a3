/*
 * Checks how a JSON document becomes a Program with its items, and the rules for the values
 * inside: whole numbers, JsonNumber comparison, ISO 8601 times, durations and media addresses.
 * Most tests come in pairs, where a _data slot fills a table and the slot of the same name runs
 * once per row, fetching the columns by name. Documents given as text go through decode or
 * decodeItem, which parse with ordered_json so that members keep their order in the text. The
 * tests share no state, and the one that changes the process, by setting TZ, puts it back.
 */
#include "errors.h"
#include "models.h"

#include <QScopeGuard>
#include <QTest>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

using namespace krova;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using Json = nlohmann::ordered_json;

// Lets numericComparison_data use JsonNumber as a column type. The macro specialises a template in
// the global namespace, so it stands outside the anonymous namespace and names the type in full.
Q_DECLARE_METATYPE(krova::JsonNumber)

namespace {

// The bounds at which whole-number members saturate, and the edge values of the comparison tests.
constexpr qint64 kMax = std::numeric_limits<qint64>::max();
constexpr qint64 kMin = std::numeric_limits<qint64>::min();

ProgramPtr decode(const QByteArray &document)
{
    // Text that is not valid JSON throws nlohmann's parse error here, before fromJson is called,
    // so even the rows that expect a type mismatch must hold well-formed JSON.
    return Program::fromJson(Json::parse(document.toStdString()));
}

// Takes one bare element of "items", so a test of item members needs no program around it.
ProgramItemPtr decodeItem(const QByteArray &member)
{
    return ProgramItem::fromJson(Json::parse(member.toStdString()));
}

// Fields that name no real date or time give an invalid QDateTime, and the tables read that as "no
// value expected". A slip such as 30 February in an expected value would therefore turn its row
// into a rejection test. Years follow QDate, which has no year 0.
QDateTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

// Resolved in the machine's own zone, as the value under test is, so the expected rows need no
// fixed offset.
QDateTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::LocalTime);
}

// The text is also the row's name, passed through "%s" because addRow takes a printf format.
// `microsecond` is the part below the millisecond, which QDateTime cannot hold: .123456 is 123 ms
// in `expected` and 456 here.
void addDateRow(const char *text, const QDateTime &expected, int microsecond = 0)
{
    QTest::addRow("%s", text) << QString::fromUtf8(text) << expected << microsecond;
}

// The invalid QDateTime means that the text must not parse. The 0 only fills the column, as the
// test returns before comparing it. The row has a name of its own because the text can be empty or
// end in a newline.
void addRejectedDateRow(const char *name, const QString &text)
{
    QTest::addRow("%s", name) << text << QDateTime() << 0;
}

} // namespace

// QTest finds a table by the test's name plus "_data", so the two slots of a pair have to be
// renamed together.
class TestModels : public QObject
{
    Q_OBJECT

private slots:
    void fullDocument();
    void defaults_data();
    void defaults();
    void itemDefaults_data();
    void itemDefaults();
    void typeMismatch_data();
    void typeMismatch();
    void itemCap();
    void wholeNumbers_data();
    void wholeNumbers();
    void nonFiniteToWhole_data();
    void nonFiniteToWhole();
    void numbersKeepTheirKind_data();
    void numbersKeepTheirKind();
    void numericComparison_data();
    void numericComparison();
    void nextWakeAt_data();
    void nextWakeAt();
    void parseIso8601_data();
    void parseIso8601();
    void localTimeSkippedByDaylightSaving();
    void effectiveDuration_data();
    void effectiveDuration();
    void absoluteSrc_data();
    void absoluteSrc();
};

void TestModels::fullDocument()
{
    const auto program = decode(R"({
        "screenId": "s1", "revision": 12, "scheduleId": "sch", "playlistId": "pl-1",
        "playlistName": "Lobby", "defaultImageMs": 8000, "rotate": 90, "power": "on",
        "rebootToken": 4.5, "nextWakeAt": "2025-03-01T06:30:00Z",
        "items": [
            {"id": "a", "mediaId": "m1", "type": "IMAGE", "kind": "file", "name": "Poster",
             "src": "/media/a.jpg", "mimeType": "image/jpeg", "provider": "upload",
             "refreshSec": 60, "durationMs": 5000, "transition": "fade", "rotate": 180},
            {"id": "b", "type": "URL", "kind": "embed", "src": "https://example.org/"}
        ]})");

    // JsonNumber(12) would also equal 12.0, so the isInteger check is what shows that the number
    // kept its kind.
    QCOMPARE(program->revision(), JsonNumber(12));
    QVERIFY(program->revision().isInteger());
    QCOMPARE(program->playlistId(), QStringLiteral("pl-1"));
    QCOMPARE(program->playlistName(), QStringLiteral("Lobby"));
    QCOMPARE(program->rotate(), 90);
    // rebootToken is a JsonNumber and keeps its fraction, where a whole-number member such as
    // rotate would cut 4.5 to 4.
    QCOMPARE(program->rebootToken().toDouble(), 4.5);
    QVERIFY(program->nextWakeAt());
    QCOMPARE(program->nextWakeAt()->toQDateTime(), utc(2025, 3, 1, 6, 30));

    QCOMPARE(program->items().size(), 2);
    const ProgramItem &a = *program->items().at(0);
    QCOMPARE(a.id(), u"a");
    QCOMPARE(a.mediaId(), u"m1");
    QCOMPARE(a.type(), u"IMAGE");
    QCOMPARE(a.kind(), u"file");
    QCOMPARE(a.name(), u"Poster");
    QCOMPARE(a.src(), u"/media/a.jpg");
    QCOMPARE(a.refreshSec(), 60);
    QCOMPARE(a.durationMs(), 5000);
    QCOMPARE(a.rotate(), 180);
    const ProgramItem &b = *program->items().at(1);
    QCOMPARE(b.id(), u"b");
    // The kind is given as "embed" because a missing one reads as "file", which would hide a
    // member that was not read.
    QCOMPARE(b.kind(), u"embed");
    QCOMPARE(b.src(), u"https://example.org/");
}

// Documents that must all decode to the program of the empty object.
void TestModels::defaults_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addRow("empty object") << QByteArray("{}");
    QTest::addRow("every member null")
        << QByteArray(R"({"screenId": null, "revision": null, "scheduleId": null,
                          "playlistId": null, "playlistName": null, "defaultImageMs": null,
                          "rotate": null, "power": null, "rebootToken": null,
                          "nextWakeAt": null, "items": null})");
    QTest::addRow("items empty") << QByteArray(R"({"items": []})");
    // power and nextWakeAt are exempt from the type checks. Any type of power is accepted, and a
    // nextWakeAt of another type or without a readable date counts as absent instead of failing
    // the document.
    QTest::addRow("power text") << QByteArray(R"({"power": "off"})");
    QTest::addRow("power of any type") << QByteArray(R"({"power": [1, {"a": false}]})");
    QTest::addRow("nextWakeAt number") << QByteArray(R"({"nextWakeAt": 1740810600})");
    QTest::addRow("nextWakeAt object") << QByteArray(R"({"nextWakeAt": {}})");
    QTest::addRow("nextWakeAt no date") << QByteArray(R"({"nextWakeAt": "tomorrow"})");
    // The nested "rotate" is text, which would be a type mismatch at the top level. The row shows
    // that the contents of unknown members are not checked.
    QTest::addRow("unknown members") << QByteArray(R"({"extra": {"rotate": "x"}, "x": [1]})");
}

void TestModels::defaults()
{
    QFETCH(QByteArray, document);
    const auto program = decode(document);
    QCOMPARE(program->revision(), JsonNumber(0));
    QVERIFY(program->revision().isInteger());
    // The program's absent texts are nullopt, while an item's absent texts read as empty strings
    // in itemDefaults.
    QCOMPARE(program->playlistId(), std::nullopt);
    QCOMPARE(program->playlistName(), std::nullopt);
    QCOMPARE(program->rotate(), 0);
    QCOMPARE(program->rebootToken(), JsonNumber(0));
    QVERIFY(!program->nextWakeAt());
    QVERIFY(program->items().isEmpty());
}

void TestModels::itemDefaults_data()
{
    QTest::addColumn<QByteArray>("member");
    QTest::addRow("id only") << QByteArray(R"({"id": "a"})");
    QTest::addRow("every other member null")
        << QByteArray(R"({"id": "a", "mediaId": null, "type": null, "kind": null,
                          "name": null, "src": null, "mimeType": null, "provider": null,
                          "refreshSec": null, "durationMs": null, "transition": null,
                          "rotate": null})");
}

void TestModels::itemDefaults()
{
    QFETCH(QByteArray, member);
    const auto item = decodeItem(member);
    QCOMPARE(item->id(), u"a");
    QCOMPARE(item->mediaId(), QString());
    QCOMPARE(item->type(), QString());
    // kind is the one text with a default word.
    QCOMPARE(item->kind(), u"file");
    QCOMPARE(item->name(), QString());
    QCOMPARE(item->src(), QString());
    // refreshSec and durationMs stay nullopt so that "not given" differs from 0. effectiveDuration
    // depends on that: a durationMs of 0 is used as it stands, while an absent one falls back to
    // the default for the type.
    QCOMPARE(item->refreshSec(), std::nullopt);
    QCOMPARE(item->durationMs(), std::nullopt);
    QCOMPARE(item->rotate(), 0);
}

// Each document fails; `culprit` is the member the error must name, which also
// shows that members are checked in their fixed order, not the document's.
void TestModels::typeMismatch_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("culprit");

    QTest::addRow("document is an array") << QByteArray("[]") << "not a JSON object";
    QTest::addRow("document is text") << QByteArray(R"("x")") << "not a JSON object";
    QTest::addRow("items object") << QByteArray(R"({"items": {}})") << "\"items\"";
    QTest::addRow("items [1]") << QByteArray(R"({"items": [1]})") << "program item";
    QTest::addRow("items [null]") << QByteArray(R"({"items": [null]})") << "program item";
    QTest::addRow("item without id") << QByteArray(R"({"items": [{}]})") << "\"id\"";
    QTest::addRow("item id null") << QByteArray(R"({"items": [{"id": null}]})") << "\"id\"";
    QTest::addRow("item id number") << QByteArray(R"({"items": [{"id": 7}]})") << "\"id\"";
    // The first item is valid, so the error can only come from checking the items after it too.
    QTest::addRow("second item wrong")
        << QByteArray(R"({"items": [{"id": "a"}, {"id": "b", "durationMs": "5"}]})")
        << "\"durationMs\"";
    // A member marked as dropped is still type-checked, and a wrong type in it fails the whole
    // document.
    QTest::addRow("screenId number (dropped)")
        << QByteArray(R"({"screenId": 5})") << "\"screenId\"";
    // Numbers are not converted from other types: neither the text "3" nor true passes for a
    // revision.
    QTest::addRow("revision text") << QByteArray(R"({"revision": "3"})") << "\"revision\"";
    QTest::addRow("revision bool") << QByteArray(R"({"revision": true})") << "\"revision\"";
    QTest::addRow("scheduleId number (dropped)")
        << QByteArray(R"({"scheduleId": 1})") << "\"scheduleId\"";
    QTest::addRow("playlistId number") << QByteArray(R"({"playlistId": 1})") << "\"playlistId\"";
    QTest::addRow("playlistName array")
        << QByteArray(R"({"playlistName": []})") << "\"playlistName\"";
    QTest::addRow("defaultImageMs text (dropped)")
        << QByteArray(R"({"defaultImageMs": "x"})") << "\"defaultImageMs\"";
    QTest::addRow("rotate text") << QByteArray(R"({"rotate": "90"})") << "\"rotate\"";
    QTest::addRow("rebootToken text") << QByteArray(R"({"rebootToken": "1"})") << "\"rebootToken\"";
    // Both members are wrong and rotate comes first in the text, yet the error must name screenId.
    QTest::addRow("program order: screenId before rotate")
        << QByteArray(R"({"rotate": "x", "screenId": 5})") << "\"screenId\"";
    QTest::addRow("program order: rebootToken before items")
        << QByteArray(R"({"items": {}, "rebootToken": "x"})") << "\"rebootToken\"";

    // Puts one wrong member into an otherwise valid item. For "type number" the document is
    // {"items": [{"id": "a", "type": 1}]}. The valid id matters, because id is checked before the
    // rest and would otherwise be the culprit in every row.
    const auto item = [](const char *name, const char *member, const char *culprit) {
        QTest::addRow("item %s", name)
            << QByteArray(R"({"items": [{"id": "a", )") + member + "}]}" << culprit;
    };
    item("mediaId number", R"("mediaId": 1)", "\"mediaId\"");
    item("type number", R"("type": 1)", "\"type\"");
    item("kind bool", R"("kind": false)", "\"kind\"");
    item("name object", R"("name": {})", "\"name\"");
    item("src array", R"("src": ["/a"])", "\"src\"");
    item("mimeType number (dropped)", R"("mimeType": 1)", "\"mimeType\"");
    item("provider object (dropped)", R"("provider": {})", "\"provider\"");
    item("refreshSec text", R"("refreshSec": "5")", "\"refreshSec\"");
    item("durationMs bool", R"("durationMs": true)", "\"durationMs\"");
    item("transition number (dropped)", R"("transition": 0)", "\"transition\"");
    item("rotate text", R"("rotate": "90")", "\"rotate\"");
    item("order: src before rotate", R"("rotate": "x", "src": 1)", "\"src\"");
    // Written out in full because the helper above supplies a valid id, and here the id has to be
    // wrong as well.
    QTest::addRow("item order: id before the rest")
        << QByteArray(R"({"items": [{"rotate": "x", "id": 5}]})") << "\"id\"";
}

void TestModels::typeMismatch()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, culprit);
    try {
        const auto program = decode(document);
        QFAIL("decoded without a type mismatch");
    } catch (const TypeMismatchError &error) {
        // The member culprits carry their quotation marks, so "id" is not found inside a longer
        // name such as "mediaId". A parse error from nlohmann is not caught here, so a row with
        // broken JSON cannot pass as a mismatch.
        const QString message = QString::fromUtf8(error.what());
        QVERIFY2(message.contains(culprit), qPrintable(message));
    }
}

// Beyond the item cap a program is refused whole, before any item is decoded
// (the one past the cap would be a type mismatch); at the cap it is decoded.
void TestModels::itemCap()
{
    nlohmann::json items = nlohmann::json::array();
    // Every item needs an id that is text, or decoding at the cap would throw. to_string supplies
    // it: "0", "1" and so on.
    for (qsizetype i = 0; i < ProgramLimits::maxItems; ++i)
        items.push_back(nlohmann::json { { "id", std::to_string(i) } });
    QCOMPARE(Program::fromJson(nlohmann::json { { "items", items } })->items().size(),
        ProgramLimits::maxItems);
    items.push_back(nlohmann::json { { "id", 5 } });
    QVERIFY_THROWS_EXCEPTION(
        ProgramTooLargeError, Program::fromJson(nlohmann::json { { "items", items } }));
}

// Every whole-number member truncates toward zero and saturates alike.
void TestModels::wholeNumbers_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<qint64>("expected");

    QTest::addRow("integer") << QByteArray("90") << qint64(90);
    QTest::addRow("1500.9") << QByteArray("1500.9") << qint64(1500);
    // Truncation toward zero differs from rounding down only below zero: -90.5 gives -90, not -91,
    // and -0.5 gives 0, not -1.
    QTest::addRow("-90.5") << QByteArray("-90.5") << qint64(-90);
    QTest::addRow("-0.5") << QByteArray("-0.5") << qint64(0);
    QTest::addRow("exponent") << QByteArray("1e3") << qint64(1000);
    QTest::addRow("int64 max") << QByteArray("9223372036854775807") << kMax;
    QTest::addRow("int64 min") << QByteArray("-9223372036854775808") << kMin;
    // The parser keeps this value as an unsigned 64-bit integer, while the next row arrives as a
    // double. Both lie above kMax but reach the conversion as different kinds of number, and both
    // must end at kMax. A plain cast of the unsigned value would give -1.
    QTest::addRow("uint64 max") << QByteArray("18446744073709551615") << kMax;
    QTest::addRow("2^63 as double") << QByteArray("9223372036854775808.0") << kMax;
    // This is -(2^63 + 2048), the nearest double below kMin. It does not fit a signed 64-bit
    // integer, so the parser yields a double. Converting an out-of-range double to an integer is
    // undefined in C++, so the bound has to be applied before any cast.
    QTest::addRow("below int64 min") << QByteArray("-9223372036854777856") << kMin;
    QTest::addRow("1e300") << QByteArray("1e300") << kMax;
    QTest::addRow("-1e300") << QByteArray("-1e300") << kMin;
}

void TestModels::wholeNumbers()
{
    QFETCH(QByteArray, value);
    QFETCH(qint64, expected);
    // The same text goes into five members, two of the program and three of the item.
    // defaultImageMs is not compared below; having it here shows that extreme values in it do not
    // fail the document.
    const auto program = decode("{\"rotate\": " + value + R"(, "defaultImageMs": )" + value
        + R"(, "items": [{"id": "a", "refreshSec": )" + value + ", \"durationMs\": " + value
        + ", \"rotate\": " + value + "}]}");
    QCOMPARE(program->rotate(), expected);
    const ProgramItem &item = *program->items().at(0);
    QCOMPARE(item.refreshSec(), expected);
    QCOMPARE(item.durationMs(), expected);
    QCOMPARE(item.rotate(), expected);
}

// A document built in code can hold values no JSON text can.
void TestModels::nonFiniteToWhole_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<qint64>("expected");
    // NaN compares false with both bounds, so a range check alone would let it through to the
    // cast. It has to be caught separately and becomes 0.
    QTest::addRow("NaN") << std::numeric_limits<double>::quiet_NaN() << qint64(0);
    QTest::addRow("+inf") << std::numeric_limits<double>::infinity() << kMax;
    QTest::addRow("-inf") << -std::numeric_limits<double>::infinity() << kMin;
}

void TestModels::nonFiniteToWhole()
{
    QFETCH(double, value);
    QFETCH(qint64, expected);
    const auto item = ProgramItem::fromJson(Json { { "id", "a" }, { "durationMs", value } });
    QCOMPARE(item->durationMs(), expected);
}

void TestModels::numbersKeepTheirKind_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("isInteger");
    QTest::addColumn<double>("asDouble");

    QTest::addRow("3") << QByteArray("3") << true << 3.0;
    // The spelling decides the kind, not the value. A decimal point or an exponent makes a double,
    // so 3, 3.0 and 3e0 are equal but only the first is an integer.
    QTest::addRow("3.0") << QByteArray("3.0") << false << 3.0;
    QTest::addRow("exponent") << QByteArray("3e0") << false << 3.0;
    QTest::addRow("-7") << QByteArray("-7") << true << -7.0;
    QTest::addRow("2.5") << QByteArray("2.5") << false << 2.5;
    // As a double this value rounds up to 2^63, so the comparison of doubles cannot show a lost
    // last digit. The isInteger column carries the check.
    QTest::addRow("int64 max") << QByteArray("9223372036854775807") << true
                               << 9223372036854775807.0;
    // Fits an unsigned 64-bit integer but not qint64, so it is held as a double, which rounds it
    // to 2^64.
    QTest::addRow("beyond int64") << QByteArray("18446744073709551615") << false
                                  << 18446744073709551615.0;
}

void TestModels::numbersKeepTheirKind()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, isInteger);
    QFETCH(double, asDouble);
    const auto program = decode("{\"revision\": " + value + ", \"rebootToken\": " + value + "}");
    QCOMPARE(program->revision().isInteger(), isInteger);
    QCOMPARE(program->revision().toDouble(), asDouble);
    QCOMPARE(program->rebootToken().isInteger(), isInteger);
    QCOMPARE(program->rebootToken().toDouble(), asDouble);
}

void TestModels::numericComparison_data()
{
    QTest::addColumn<JsonNumber>("a");
    QTest::addColumn<JsonNumber>("b");
    QTest::addColumn<int>("order"); // -1, 0, 1; 2 for unordered

    const double nan = std::numeric_limits<double>::quiet_NaN();
    QTest::addRow("3 == 3.0") << JsonNumber(3) << JsonNumber(3.0) << 0;
    QTest::addRow("3 < 3.5") << JsonNumber(3) << JsonNumber(3.5) << -1;
    // Cutting the double to -3 would make the two equal, so the fraction has to take part in the
    // comparison, with its sign.
    QTest::addRow("-3 > -3.5") << JsonNumber(-3) << JsonNumber(-3.5) << 1;
    QTest::addRow("0 == -0.0") << JsonNumber(0) << JsonNumber(-0.0) << 0;
    // 2^53 + 1 has no double of its own. Converting the integer would round it to 2^53 and report
    // equality, so the expected 1 holds only for a comparison without that loss.
    QTest::addRow("2^53+1 > 2^53 as double")
        << JsonNumber(Q_INT64_C(9007199254740993)) << JsonNumber(9007199254740992.0) << 1;
    // Converted to double, kMax rounds up to 2^63 and would seem equal. The opposite conversion is
    // no way out, as 2^63 does not fit qint64.
    QTest::addRow("int64 max < 2^63 as double")
        << JsonNumber(kMax) << JsonNumber(9223372036854775808.0) << -1;
    // Unlike 2^63, the value -2^63 is exact in both kinds, so the lower bound belongs to the
    // integer range and the upper one does not.
    QTest::addRow("int64 min == -2^63 as double")
        << JsonNumber(kMin) << JsonNumber(-9223372036854775808.0) << 0;
    QTest::addRow("int64 min > -1e300") << JsonNumber(kMin) << JsonNumber(-1e300) << 1;
    QTest::addRow("integers") << JsonNumber(kMin) << JsonNumber(kMax) << -1;
    QTest::addRow("doubles") << JsonNumber(2.5) << JsonNumber(2.25) << 1;
    QTest::addRow("NaN vs integer") << JsonNumber(nan) << JsonNumber(0) << 2;
    QTest::addRow("NaN vs NaN") << JsonNumber(nan) << JsonNumber(nan) << 2;
}

void TestModels::numericComparison()
{
    QFETCH(JsonNumber, a);
    QFETCH(JsonNumber, b);
    QFETCH(int, order);
    // The test for 2 comes first, because 2 is also greater than 0 and would otherwise be read as
    // "greater".
    const auto expected = order == 2 ? std::partial_ordering::unordered
        : order < 0                  ? std::partial_ordering::less
        : order > 0                  ? std::partial_ordering::greater
                                     : std::partial_ordering::equivalent;
    QVERIFY((a <=> b) == expected);
    // Comparing 0 with an ordering reverses it: less becomes greater, while equivalent and
    // unordered stay as they are. This checks that swapping the operands gives the mirrored
    // answer.
    QVERIFY((b <=> a) == (0 <=> expected));
    // In the NaN rows the order is 2, so == must be false, even for NaN against itself.
    QCOMPARE(a == b, order == 0);
    QCOMPARE(b == a, order == 0);
}

void TestModels::nextWakeAt_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QDateTime>("expected"); // invalid for none

    QTest::addRow("with zone: UTC instant")
        << QByteArray(R"("2025-03-01T06:30:00Z")") << utc(2025, 3, 1, 6, 30);
    QTest::addRow("without zone: local time")
        << QByteArray(R"("2025-03-01 06:30")") << local(2025, 3, 1, 6, 30);
    // 06:30 at two hours ahead of UTC is 04:30 UTC. The result is a UTC time and the offset itself
    // is not kept.
    QTest::addRow("offset taken off")
        << QByteArray(R"("2025-03-01T06:30:00+02:00")") << utc(2025, 3, 1, 4, 30);
    // From here on the document still decodes, only without a wake time, even for the array that
    // holds a well-formed date.
    QTest::addRow("word") << QByteArray(R"("soon")") << QDateTime();
    QTest::addRow("empty text") << QByteArray(R"("")") << QDateTime();
    QTest::addRow("impossible date") << QByteArray(R"("2025-02-30T06:30:00Z")") << QDateTime();
    QTest::addRow("number") << QByteArray("1740810600") << QDateTime();
    QTest::addRow("array") << QByteArray(R"(["2025-03-01T06:30:00Z"])") << QDateTime();
}

void TestModels::nextWakeAt()
{
    QFETCH(QByteArray, value);
    QFETCH(QDateTime, expected);
    const auto program = decode("{\"nextWakeAt\": " + value + "}");
    QCOMPARE(program->nextWakeAt().has_value(), expected.isValid());
    if (expected.isValid()) {
        // On a machine whose zone is UTC, a local and a UTC reading are the same instant, so only
        // this check tells them apart.
        QCOMPARE(program->nextWakeAt()->isUtc(), expected.timeSpec() == Qt::UTC);
        QCOMPARE(program->nextWakeAt()->toQDateTime(), expected);
    }
}

void TestModels::parseIso8601_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("expected"); // invalid for none; Qt::UTC or Qt::LocalTime
    QTest::addColumn<int>("microsecond");

    // Forms of the date
    addDateRow("2025-03-01", local(2025, 3, 1));
    addDateRow("20250301", local(2025, 3, 1));
    // Each of the two hyphens is optional on its own, so mixed forms parse too.
    addDateRow("2025-0301", local(2025, 3, 1));
    addDateRow("202503-01", local(2025, 3, 1));
    addDateRow("12025-03-01", local(12025, 3, 1));
    addDateRow("+002025-03-01T00:00Z", utc(2025, 3, 1));
    // The last four digits are month and day and the rest is the year, so this is 1 January
    // 202501, not one o'clock on 1 January 2025. Years have four to six digits; the rows for three
    // and seven are among the rejected ones.
    addDateRow("2025010101", local(202501, 1, 1));
    // Astronomical years: 0 is 1 BC, which QDate calls -1.
    addDateRow("0000-02-29T00:00Z", utc(-1, 2, 29));
    // QDate's number is one lower for years of 0 and below: -1 becomes -2, and -999999 becomes
    // -1000000.
    addDateRow("-0001-01-01T00:00Z", utc(-2, 1, 1));
    addDateRow("-999999-01-01T00:00Z", utc(-1000000, 1, 1));
    addDateRow("999999-12-31T23:59:59.999999Z", utc(999999, 12, 31, 23, 59, 59, 999), 999);
    addDateRow("2024-02-29", local(2024, 2, 29));
    // A century year is a leap year only when 400 divides it, so 2000 passes here and 1900 is
    // rejected below.
    addDateRow("2000-02-29", local(2000, 2, 29));

    // Forms of the time
    addDateRow("2025-03-01 06:30", local(2025, 3, 1, 6, 30));
    addDateRow("2025-03-01T06", local(2025, 3, 1, 6));
    addDateRow("2025-03-01T0630", local(2025, 3, 1, 6, 30));
    // The colons, like the hyphens of the date, can be left out one at a time.
    addDateRow("2025-03-01T06:3015", local(2025, 3, 1, 6, 30, 15));
    addDateRow("2025-03-01T0630:15", local(2025, 3, 1, 6, 30, 15));
    addDateRow("20250301T063000Z", utc(2025, 3, 1, 6, 30));
    // The digits are a decimal fraction, not a count of milliseconds: .1 is 100 ms, and .12345 is
    // 123 ms and 450 microseconds.
    addDateRow("2025-03-01T06:30:15.1Z", utc(2025, 3, 1, 6, 30, 15, 100));
    addDateRow("2025-03-01T06:30:15,5Z", utc(2025, 3, 1, 6, 30, 15, 500));
    addDateRow("2025-03-01T06:30:15.123456Z", utc(2025, 3, 1, 6, 30, 15, 123), 456);
    addDateRow("2025-03-01T06:30:15.000001Z", utc(2025, 3, 1, 6, 30, 15), 1);
    // Digits past the sixth are cut, not rounded: rounding would give 457.
    addDateRow("2025-03-01T06:30:15.1234569999Z", utc(2025, 3, 1, 6, 30, 15, 123), 456);
    addDateRow("2025-03-01T06:30:15.12345", local(2025, 3, 1, 6, 30, 15, 123), 450);
    // 24:00 is the midnight that ends the day, so the date moves on by one, across the year's end
    // in the next row.
    addDateRow("2025-03-01T24:00", local(2025, 3, 2));
    addDateRow("2025-12-31T24:00:00.000Z", utc(2026, 1, 1));
    // A second of 60 is accepted and carried into the next minute, with its fraction: 23:59:60.25
    // becomes 00:00:00.250 on the next day.
    addDateRow("2025-12-31T23:59:60Z", utc(2026, 1, 1));
    addDateRow("2025-12-31T23:59:60.25Z", utc(2026, 1, 1, 0, 0, 0, 250));

    // Zones
    addDateRow("2025-03-01T06:30:00Z", utc(2025, 3, 1, 6, 30));
    addDateRow("2025-03-01T06:30:00z", utc(2025, 3, 1, 6, 30));
    addDateRow("2025-03-01T06:30 Z", utc(2025, 3, 1, 6, 30));
    addDateRow("2025-03-01T06:30+01:00", utc(2025, 3, 1, 5, 30));
    addDateRow("2025-03-01T06:30 +01:00", utc(2025, 3, 1, 5, 30));
    // The offset is subtracted, so a negative one moves the time forward: 06:30 plus 5:30 is 12:00
    // UTC.
    addDateRow("2025-03-01T06:30-0530", utc(2025, 3, 1, 12, 0));
    addDateRow("2025-03-01T06+01", utc(2025, 3, 1, 5));
    addDateRow("2025-03-01T06:30:00-00:00", utc(2025, 3, 1, 6, 30));
    // Taking the offset off can change the date: 00:30 less one hour is 23:30 on the last day of
    // February. The row after next takes off 23:59, close to a whole day.
    addDateRow("2025-03-01T00:30+01:00", utc(2025, 2, 28, 23, 30));
    addDateRow("2025-03-01T06:30:15.5+23:59", utc(2025, 2, 28, 6, 31, 15, 500));

    // Shapes outside the grammar
    addRejectedDateRow("empty", QString());
    addRejectedDateRow("word", u"tomorrow"_s);
    // In Perl-style patterns a closing $ also matches before a final newline, so a pattern
    // anchored that way would let this row through.
    addRejectedDateRow("trailing newline", u"2025-03-01T06:30:00Z\n"_s);
    addRejectedDateRow("leading space", u" 2025-03-01"_s);
    addRejectedDateRow("trailing space", u"2025-03-01T06:30 "_s);
    addRejectedDateRow("one-digit month", u"2025-3-01"_s);
    addRejectedDateRow("one-digit day", u"2025-03-1"_s);
    addRejectedDateRow("three-digit year", u"025-03-01"_s);
    addRejectedDateRow("seven-digit year", u"1234567-01-01"_s);
    addRejectedDateRow("two signs", u"++2025-03-01"_s);
    addRejectedDateRow("slashes", u"2025/03/01"_s);
    addRejectedDateRow("lower-case t", u"2025-03-01t06:30"_s);
    addRejectedDateRow("T without hour", u"2025-03-01T"_s);
    addRejectedDateRow("one-digit hour", u"2025-03-01T6"_s);
    addRejectedDateRow("one-digit minute", u"2025-03-01T06:3"_s);
    addRejectedDateRow("colon without minutes", u"2025-03-01T06:"_s);
    addRejectedDateRow("colon without seconds", u"2025-03-01T06:30:"_s);
    // A fraction is accepted after the seconds only, not after the hour or the minutes.
    addRejectedDateRow("fraction after hour", u"2025-03-01T06.5"_s);
    addRejectedDateRow("fraction after minutes", u"2025-03-01T06:30.5"_s);
    addRejectedDateRow("point without digits", u"2025-03-01T06:30:00.Z"_s);
    addRejectedDateRow("letter in fraction", u"2025-03-01T06:30:00.12a"_s);
    // A zone needs a time before it: a date alone takes neither Z nor an offset.
    addRejectedDateRow("zone after date only", u"2025-03-01Z"_s);
    addRejectedDateRow("offset after date only", u"2025-03-01+01:00"_s);
    addRejectedDateRow("one-digit offset", u"2025-03-01T06:30+1"_s);
    addRejectedDateRow("offset colon only", u"2025-03-01T06:30+01:"_s);
    addRejectedDateRow("offset one-digit minutes", u"2025-03-01T06:30+01:0"_s);
    addRejectedDateRow("two spaces before zone", u"2025-03-01T06:30  Z"_s);
    addRejectedDateRow("two zones", u"2025-03-01T06:30ZZ"_s);
    // Unicode classes these characters as decimal digits, and QChar::isDigit accepts them. The
    // parser must take only ASCII 0 to 9.
    addRejectedDateRow("full-width digits", u"\uff12\uff10\uff12\uff15-03-01"_s);
    addRejectedDateRow("Arabic-Indic digits", u"\u0662\u0660\u0662\u0665-03-01"_s);

    // Shapes that fit but name no moment
    addRejectedDateRow("month 13", u"2025-13-01"_s);
    addRejectedDateRow("month 0", u"2025-00-01"_s);
    addRejectedDateRow("day 0", u"2025-01-00"_s);
    addRejectedDateRow("29 February 2025", u"2025-02-29"_s);
    addRejectedDateRow("29 February 1900", u"1900-02-29"_s);
    addRejectedDateRow("31 April", u"2025-04-31"_s);
    addRejectedDateRow("hour 25", u"2025-03-01T25:00"_s);
    // Hour 24 is valid only when everything after it is zero; in the next row a single microsecond
    // is enough to refuse it.
    addRejectedDateRow("24:01", u"2025-03-01T24:01"_s);
    addRejectedDateRow("24:00 with fraction", u"2025-03-01T24:00:00.000001"_s);
    addRejectedDateRow("minute 60", u"2025-03-01T06:60"_s);
    addRejectedDateRow("second 61", u"2025-03-01T06:30:61"_s);
    // Offsets have their own bounds: +23:59 is accepted above, while an hour of 24 or a minute of
    // 60 is not.
    addRejectedDateRow("offset hour 24", u"2025-03-01T06:30+24:00"_s);
    addRejectedDateRow("offset minute 60", u"2025-03-01T06:30+01:60"_s);
}

void TestModels::parseIso8601()
{
    QFETCH(QString, text);
    QFETCH(QDateTime, expected);
    QFETCH(int, microsecond);

    // The namespace is needed: inside this member function the bare name would mean the test slot
    // itself.
    const auto parsed = krova::parseIso8601(text);
    QCOMPARE(parsed.has_value(), expected.isValid());
    if (!parsed)
        return;
    QCOMPARE(parsed->isUtc(), expected.timeSpec() == Qt::UTC);
    // Wall-clock fields as well as the instant, so a local time read as UTC shows.
    QCOMPARE(parsed->toQDateTime().date(), expected.date());
    QCOMPARE(parsed->toQDateTime().time(), expected.time());
    QCOMPARE(parsed->toQDateTime(), expected);
    QCOMPARE(parsed->microsecond(), microsecond);
}

void TestModels::localTimeSkippedByDaylightSaving()
{
    // Local QDateTimes resolve against TZ whenever they are used, so it stays
    // set until the end of the test. Central European rules, no tzdata needed:
    // 02:00-03:00 on 30 March 2025 does not exist.
    const auto restore
        = qScopeGuard([saved = qgetenv("TZ"), had = qEnvironmentVariableIsSet("TZ")] {
              // A variable that was not set is removed again rather than set to an empty string,
              // which is a different state.
              had ? qputenv("TZ", saved) : qunsetenv("TZ");
          });
    // Must follow the guard, which copies the old value when it is created. The rule gives an hour
    // ahead of UTC, as POSIX writes offsets with the sign reversed, and summer time from the last
    // Sunday of March to the last Sunday of October.
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");

    const auto beforeGap = krova::parseIso8601(u"2025-03-30T01:30");
    QVERIFY(beforeGap);
    // 01:30 is still winter time, one hour ahead, so it is 00:30 UTC.
    QCOMPARE(beforeGap->toQDateTime().toUTC(), utc(2025, 3, 30, 0, 30));
    // A time in the gap is not rejected. It is read with the offset in force before the jump:
    // 02:30 less one hour is 01:30 UTC, which the clocks then show as 03:30.
    const auto inGap = krova::parseIso8601(u"2025-03-30T02:30:00.5");
    QVERIFY(inGap);
    QVERIFY(!inGap->isUtc());
    QCOMPARE(inGap->toQDateTime().toUTC(), utc(2025, 3, 30, 1, 30, 0, 500)); // 03:30:00.5 CEST
}

void TestModels::effectiveDuration_data()
{
    QTest::addColumn<QByteArray>("member");
    QTest::addColumn<bool>("hasDuration");
    QTest::addColumn<qint64>("milliseconds");

    QTest::addRow("IMAGE") << QByteArray(R"({"id": "a", "type": "IMAGE"})") << true
                           << qint64(10000);
    QTest::addRow("image (lower case)")
        << QByteArray(R"({"id": "a", "type": "image"})") << true << qint64(10000);
    QTest::addRow("URL") << QByteArray(R"({"id": "a", "type": "URL"})") << true << qint64(30000);
    QTest::addRow("HTML") << QByteArray(R"({"id": "a", "type": "HTML"})") << true << qint64(30000);
    // The type is matched by exact case. "url" and "video" are therefore unknown types, which get
    // the same 10000 ms as an image or a missing type.
    QTest::addRow("url (lower case)")
        << QByteArray(R"({"id": "a", "type": "url"})") << true << qint64(10000);
    QTest::addRow("no type") << QByteArray(R"({"id": "a"})") << true << qint64(10000);
    QTest::addRow("other type") << QByteArray(R"({"id": "a", "type": "PDF"})") << true
                                << qint64(10000);
    // Without a durationMs a VIDEO has no duration at all. The 0 only fills the column and is not
    // compared.
    QTest::addRow("VIDEO") << QByteArray(R"({"id": "a", "type": "VIDEO"})") << false << qint64(0);
    QTest::addRow("video (lower case)")
        << QByteArray(R"({"id": "a", "type": "video"})") << true << qint64(10000);
    // A given durationMs takes precedence over the default for the type, and gives even a VIDEO a
    // duration.
    QTest::addRow("VIDEO with durationMs")
        << QByteArray(R"({"id": "a", "type": "VIDEO", "durationMs": 8000})") << true
        << qint64(8000);
    QTest::addRow("URL with durationMs")
        << QByteArray(R"({"id": "a", "type": "URL", "durationMs": 1500.9})") << true
        << qint64(1500);
    // Zero and negative durations are passed on as they are, not replaced by the default or
    // clamped, so code that uses the result has to expect them.
    QTest::addRow("durationMs 0") << QByteArray(R"({"id": "a", "type": "IMAGE", "durationMs": 0})")
                                  << true << qint64(0);
    QTest::addRow("durationMs negative")
        << QByteArray(R"({"id": "a", "type": "IMAGE", "durationMs": -5})") << true << qint64(-5);
}

void TestModels::effectiveDuration()
{
    QFETCH(QByteArray, member);
    QFETCH(bool, hasDuration);
    QFETCH(qint64, milliseconds);
    const auto duration = decodeItem(member)->effectiveDuration();
    QCOMPARE(duration.has_value(), hasDuration);
    if (duration)
        QCOMPARE(duration->count(), milliseconds);
}

void TestModels::absoluteSrc_data()
{
    QTest::addColumn<QString>("src");
    QTest::addColumn<QString>("expected");

    // Has no slash at its end. The src is appended as it stands, so an empty one gives the origin
    // alone.
    const QString origin = u"https://screens.test:8443"_s;
    QTest::addRow("service path") << u"/media/a.jpg"_s << origin + u"/media/a.jpg"_s;
    QTest::addRow("empty") << QString() << origin;
    QTest::addRow("relative path, no separator added")
        << u"media/a.jpg"_s << origin + u"media/a.jpg"_s;
    QTest::addRow("https elsewhere")
        << u"https://cdn.example.net/v.mp4"_s << u"https://cdn.example.net/v.mp4"_s;
    QTest::addRow("http") << u"http://10.0.0.5/a.png"_s << u"http://10.0.0.5/a.png"_s;
    QTest::addRow("capital HTTPS")
        << u"HTTPS://cdn.example.net/a"_s << origin + u"HTTPS://cdn.example.net/a"_s;
    QTest::addRow("capital HTTP") << u"HTTP://10.0.0.5/a.png"_s
                                  << origin + u"HTTP://10.0.0.5/a.png"_s;
    QTest::addRow("scheme without slashes") << u"https:cdn/a"_s << origin + u"https:cdn/a"_s;
    QTest::addRow("scheme only prefix") << u"http:/"_s << origin + u"http:/"_s;
}

void TestModels::absoluteSrc()
{
    QFETCH(QString, src);
    QFETCH(QString, expected);
    const auto item = ProgramItem::fromJson(Json { { "id", "a" }, { "src", src.toStdString() } });
    QCOMPARE(item->absoluteSrc(u"https://screens.test:8443"), expected);
}

// Runs the tests under a QCoreApplication, so they need no display. The .moc include after it is
// needed because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestModels)
#include "tst_models.moc"
