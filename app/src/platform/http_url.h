#pragma once

class QUrl;

namespace krova {

// Whether the player may fetch or show the address: a valid http or https
// address with a host. Text with white space or a control character before or
// inside its scheme does not parse as one, whatever a browser would make of it.
[[nodiscard]] bool isHttpUrl(const QUrl &url);

} // namespace krova
