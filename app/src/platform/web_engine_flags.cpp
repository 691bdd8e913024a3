#include "web_engine_flags.h"

#include <QtGlobal>

namespace krova {

namespace {

const char flagsVariable[] = "QTWEBENGINE_CHROMIUM_FLAGS";

// The player shows one page at a time and cross-fades it with the next item,
// so two views live at once at most, and they share one profile. One renderer
// process serves them both, where the engine would otherwise start one per
// site and keep a spare one ready for the next page: about 40 MiB of the tree
// on a program of an image, a video and a page (bench f).
const QByteArray playerFlags = QByteArrayLiteral(
    "--renderer-process-limit=1 --disable-features=SpareRendererForSitePerProcess");

} // namespace

QByteArray webEngineFlags(const QByteArray &operatorFlags)
{
    const QByteArray own = operatorFlags.trimmed();
    return own.isEmpty() ? playerFlags : playerFlags + ' ' + own;
}

void applyWebEngineFlags()
{
    qputenv(flagsVariable, webEngineFlags(qgetenv(flagsVariable)));
}

} // namespace krova
