#pragma once

#include <QByteArray>
#include <QString>

namespace krova {

// The text of an HTTP body in the charset its Content-Type names: UTF-8,
// US-ASCII, or ISO-8859-1 for any other name; without one, UTF-8 for JSON and
// ISO-8859-1 otherwise. Throws KrovaException for bytes the charset does not
// allow.
[[nodiscard]] QString decodeBody(const QByteArray &contentType, const QByteArray &body);

} // namespace krova
