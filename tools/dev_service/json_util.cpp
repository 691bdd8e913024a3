#include "json_util.h"

#include "json_depth.h"

#include <QString>
#include <string_view>

namespace krova::devsvc {

QByteArray toJsonBytes(const Json &value)
{
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

std::optional<Json> parseJson(const QByteArray &text)
{
    // Refused before it costs time and memory to build.
    if (nestsTooDeep(std::string_view(text.constData(), size_t(text.size()))))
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
