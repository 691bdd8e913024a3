#pragma once

#include <QByteArray>
#include <QImage>

namespace krova {

// Decodes an image body, honouring its orientation metadata, scaled down to
// fit within `maxSide` on either side; null when it does not decode. Safe on
// any thread.
[[nodiscard]] QImage decodePicture(const QByteArray &bytes, int maxSide);

} // namespace krova
