#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QSize>

namespace krova::devsvc {

// A PNG that shows the given time, for the rendered-image item: each fetch
// looks different, so a refreshing view can be seen to refresh.
QByteArray renderClockPng(const QDateTime &time, QSize size);

} // namespace krova::devsvc
