#pragma once

#include <QByteArray>
#include <nlohmann/json.hpp>
#include <optional>

namespace krova::devsvc {

using Json = nlohmann::ordered_json;

// Compact JSON text. Strings that are not valid UTF-8 (a client may send any
// bytes) are written with replacement characters instead of throwing.
QByteArray toJsonBytes(const Json &value);

// Parses without throwing; nullopt for anything that is not JSON.
std::optional<Json> parseJson(const QByteArray &text);

// A JSON string holding the bytes as text, for request records and logs.
Json textOf(const QByteArray &bytes);

} // namespace krova::devsvc
