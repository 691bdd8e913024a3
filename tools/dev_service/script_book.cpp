/*
 * Keeps an ordered list of scripted rules and applies them to requests. add parses JSON into
 * rules, take picks the first match and spends one use of it, and respond or modify turns the copy
 * it returns into an answer. Rules stay in the order they were added, so an earlier one hides a
 * later one for the same requests until its uses are gone.
 */
#include "script_book.h"

#include <limits>

namespace krova::devsvc {

namespace {

constexpr int maxDelayMs = 10 * 60 * 1000;

// These the connection writes itself; "truncate" covers a lying Content-Length.
bool isReservedHeader(const QByteArray &name)
{
    return name.compare("Content-Length", Qt::CaseInsensitive) == 0
        || name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0
        || name.compare("Connection", Qt::CaseInsensitive) == 0;
}

// Returns an error text, or nullopt once the header is appended. Appending keeps repeated names.
std::optional<QString> addHeader(const Json &name, const Json &value, HeaderList *headers)
{
    if (!name.is_string() || !value.is_string())
        return QStringLiteral("header names and values must be strings");
    const QByteArray key = QByteArray::fromStdString(name.get<std::string>());
    const QByteArray text = QByteArray::fromStdString(value.get<std::string>());
    if (!isValidHeaderName(key) || !isValidHeaderValue(text))
        return QStringLiteral("invalid header %1").arg(QString::fromUtf8(key));
    if (isReservedHeader(key))
        return QStringLiteral("%1 is set by the service").arg(QString::fromUtf8(key));
    headers->emplaceBack(key, text);
    return std::nullopt;
}

} // namespace

// Returns nullopt on success. After an error the rule may be half filled, so the caller has to
// drop it. Members are read in the order of the input: if both "body" and "bodyBase64" are given,
// the later one wins.
std::optional<QString> ScriptBook::parse(const Json &input, Rule *rule)
{
    if (!input.is_object())
        return QStringLiteral("a rule must be a JSON object");
    rule->source = input;
    for (const auto &[key, value] : input.items()) {
        if (key == "path") {
            if (!value.is_string() || !value.get<std::string>().starts_with('/'))
                return QStringLiteral("\"path\" must be a string starting with /");
            rule->path = QByteArray::fromStdString(value.get<std::string>());
            if (rule->path.endsWith('*')) {
                rule->prefix = true;
                rule->path.chop(1);
            }
        } else if (key == "method") {
            // Method names and header names follow the same HTTP token syntax, so one check serves
            // both.
            if (!value.is_string()
                || !isValidHeaderName(QByteArray::fromStdString(value.get<std::string>())))
                return QStringLiteral("\"method\" must be a method name");
            rule->method = QByteArray::fromStdString(value.get<std::string>()).toUpper();
        } else if (key == "status") {
            // The type is tested first because get throws on a value of the wrong type, such as a
            // string. 200.0 is a float and is refused.
            if (!value.is_number_integer() || value.get<qint64>() < 200
                || value.get<qint64>() > 599)
                return QStringLiteral("\"status\" must be a whole number from 200 to 599");
            rule->status = value.get<int>();
        } else if (key == "body") {
            // A string is sent as its plain text, without JSON quotes; other values are sent as
            // compact JSON.
            rule->body = value.is_string() ? QByteArray::fromStdString(value.get<std::string>())
                                           : toJsonBytes(value);
        } else if (key == "bodyBase64") {
            const QByteArray encoded
                = value.is_string() ? QByteArray::fromStdString(value.get<std::string>()) : "";
            const auto decoded
                = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
            // A value that is not a string was turned into empty text above, which decodes without
            // error, so its type is tested here too.
            if (!value.is_string() || !decoded)
                return QStringLiteral("\"bodyBase64\" must be base64 text");
            rule->body = *decoded;
        } else if (key == "headers") {
            // An object holds each name once; the list of pairs allows repeats, such as two
            // Set-Cookie headers.
            if (value.is_object()) {
                for (const auto &[name, text] : value.items()) {
                    if (auto error = addHeader(name, text, &rule->headers))
                        return error;
                }
            } else if (value.is_array()) {
                for (const Json &pair : value) {
                    if (!pair.is_array() || pair.size() != 2)
                        return QStringLiteral("\"headers\" pairs must be [name, value]");
                    if (auto error = addHeader(pair[0], pair[1], &rule->headers))
                        return error;
                }
            } else {
                return QStringLiteral("\"headers\" must be an object or a list of pairs");
            }
        } else if (key == "delayMs") {
            if (!value.is_number_integer() || value.get<qint64>() < 0
                || value.get<qint64>() > maxDelayMs)
                return QStringLiteral("\"delayMs\" must be a whole number from 0 to %1")
                    .arg(maxDelayMs);
            rule->delayMs = value.get<int>();
        } else if (key == "truncate") {
            if (!value.is_boolean())
                return QStringLiteral("\"truncate\" must be true or false");
            rule->truncate = value.get<bool>();
        } else if (key == "hang") {
            if (!value.is_boolean())
                return QStringLiteral("\"hang\" must be true or false");
            rule->hang = value.get<bool>();
        } else if (key == "redirect") {
            const QByteArray location
                = value.is_string() ? QByteArray::fromStdString(value.get<std::string>()) : "";
            if (location.isEmpty() || !isValidHeaderValue(location))
                return QStringLiteral("\"redirect\" must be an address");
            rule->headers.emplaceBack("Location", location);
            // 302 is only a default: a "status" read earlier is kept, and one read later
            // overwrites it.
            if (!rule->status)
                rule->status = 302;
        } else if (key == "times") {
            // -1 is without limit, since take counts down only values above 0.
            if (!value.is_number_integer() || value.get<qint64>() == 0 || value.get<qint64>() < -1
                || value.get<qint64>() > std::numeric_limits<int>::max())
                return QStringLiteral("\"times\" must be -1 or a whole number above 0");
            rule->remaining = value.get<int>();
        } else {
            return QStringLiteral("unknown rule member \"%1\"").arg(QString::fromStdString(key));
        }
    }
    if (rule->path.isEmpty())
        return QStringLiteral("a rule needs a \"path\"");
    if (rule->path.startsWith("/_dev/") || rule->path == "/_dev")
        return QStringLiteral("the control API cannot be scripted");
    // Without a status the rule only alters the endpoint's answer, whose body modify leaves alone.
    // A redirect is enough, as it sets a status.
    if (!rule->status && (input.contains("body") || input.contains("bodyBase64")))
        return QStringLiteral("a rule with a body needs a \"status\"");
    return std::nullopt;
}

std::optional<QString> ScriptBook::add(const Json &input)
{
    QList<Rule> parsed;
    const Json list = input.is_array() ? input : Json::array({ input });
    for (const Json &entry : list) {
        Rule rule;
        if (auto error = parse(entry, &rule))
            return error;
        parsed.append(std::move(rule));
    }
    // Reached only when the whole list was valid, so one bad entry keeps out the others too.
    rules.append(parsed);
    return std::nullopt;
}

Json ScriptBook::toJson() const
{
    Json list = Json::array();
    for (const Rule &rule : rules) {
        Json entry = rule.source;
        entry["remaining"] = rule.remaining;
        list.push_back(std::move(entry));
    }
    return list;
}

std::optional<ScriptBook::Rule> ScriptBook::take(const HttpRequest &request)
{
    for (qsizetype i = 0; i < rules.size(); ++i) {
        Rule &rule = rules[i];
        const bool pathMatches
            = rule.prefix ? request.path.startsWith(rule.path) : request.path == rule.path;
        if (!pathMatches || (!rule.method.isEmpty() && rule.method != request.method))
            continue;
        // Copied first, as removeAt ends the life of the element that rule refers to.
        Rule applied = rule;
        // With "times" 2 the count goes from 2 to 1, then to 0, and the rule is removed at its
        // second use.
        if (rule.remaining > 0 && --rule.remaining == 0)
            rules.removeAt(i);
        return applied;
    }
    return std::nullopt;
}

HttpResponse ScriptBook::respond(const Rule &rule)
{
    HttpResponse response;
    response.status = rule.status.value_or(200);
    // Exactly the headers of the rule: tests of charset handling need answers
    // without a Content-Type as much as answers with an odd one.
    response.headers = rule.headers;
    response.body = rule.body;
    // Adds delay, truncate and hang; with a status set, modify leaves the headers alone.
    modify(rule, response);
    return response;
}

void ScriptBook::modify(const Rule &rule, HttpResponse &response)
{
    response.delayMs = rule.delayMs;
    response.truncate = rule.truncate;
    response.hang = rule.hang;
    if (!rule.status) {
        for (const auto &[name, value] : rule.headers)
            response.setHeader(name, value);
    }
}

} // namespace krova::devsvc
