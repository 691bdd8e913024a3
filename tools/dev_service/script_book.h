#pragma once

#include "http_message.h"

#include <QList>
#include <optional>

namespace krova::devsvc {

// Forced answers that tests set up per path. A rule with a status (or a
// redirect) replaces the real answer; a rule without one changes the real
// answer: delays it, truncates it, adds headers, or holds it back for good
// ("hang"). Rules are tried in the order
// they were added; the first that matches a request applies and uses up one of
// its `times`, so "500 once, then the real thing" is one rule with times 1.
class ScriptBook
{
public:
    struct Rule
    {
        QByteArray path; // compared with the request path as sent, without query
        bool prefix = false; // the rule's path ended in '*'
        QByteArray method; // empty: any
        std::optional<int> status;
        QByteArray body;
        HeaderList headers;
        int delayMs = 0;
        bool truncate = false;
        bool hang = false;
        int remaining = -1; // -1: until cleared
        Json source; // the rule as given, for listing
    };

    // Adds one rule object or an array of them (all or none). Returns an
    // error text when the input is not a valid rule.
    std::optional<QString> add(const Json &input);
    void clear() { rules.clear(); }
    [[nodiscard]] Json toJson() const;

    // The rule that applies to this request, counted as used.
    std::optional<Rule> take(const HttpRequest &request);

    // The scripted answer of a rule that has a status.
    static HttpResponse respond(const Rule &rule);
    // Applies the rule's delay, truncation, hang and (for rules without a status) headers.
    static void modify(const Rule &rule, HttpResponse &response);

private:
    static std::optional<QString> parse(const Json &input, Rule *rule);
    QList<Rule> rules;
};

} // namespace krova::devsvc
