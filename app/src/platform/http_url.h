#pragma once

#include <QStringView>
#include <optional>

class QUrl;

namespace krova {

// Whether the player may fetch or show the address: a valid http or https
// address with a host. Text with white space or a control character before or
// inside its scheme does not parse as one, whatever a browser would make of it.
[[nodiscard]] bool isHttpUrl(const QUrl &url);

// The http or https address that `text` stands for, resolved against `base`
// when it is relative; none when it is anything else. Strict, since a browser
// reads loose text its own way (it drops tabs and line breaks anywhere, and
// control characters at either end): a control character anywhere, or text
// that parses only leniently, gives none. Spaces at either end are ignored,
// as a browser ignores them.
[[nodiscard]] std::optional<QUrl> resolveHttpUrl(QStringView text, const QUrl &base);

} // namespace krova
