#include "json_util.h"

#include <QString>

namespace krova::devsvc {

QByteArray toJsonBytes(const Json &value)
{
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

namespace {

// Real documents nest a few levels; a body of a million brackets would only
// cost time and memory to build before it is refused.
constexpr int maxDepth = 256;

bool nestsTooDeep(const QByteArray &text)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if ((c == '[' || c == '{') && ++depth > maxDepth)
            return true;
        else if (c == ']' || c == '}')
            --depth;
    }
    return false;
}

} // namespace

std::optional<Json> parseJson(const QByteArray &text)
{
    if (nestsTooDeep(text))
        return std::nullopt;
    Json value = Json::parse(text.cbegin(), text.cend(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

Json textOf(const QByteArray &bytes)
{
    // Round-trip through QString so that invalid UTF-8 becomes U+FFFD here,
    // once, and every later dump sees valid text.
    return QString::fromUtf8(bytes).toStdString();
}

} // namespace krova::devsvc
