#pragma once

#include <QByteArray>

namespace krova {

// The web engine's command line: what the player needs on a board of 1 GiB,
// then `operatorFlags` (QTWEBENGINE_CHROMIUM_FLAGS as the operator set it),
// which come last so that the operator's own choice of a switch wins.
[[nodiscard]] QByteArray webEngineFlags(const QByteArray &operatorFlags);

// Puts webEngineFlags() into the environment the web engine reads at its
// start: before QtWebEngineQuick::initialize(), on the thread that will run
// the application, before it exists.
void applyWebEngineFlags();

} // namespace krova
