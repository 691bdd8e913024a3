#include "hardware_decoding.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <memory>
#include <sys/ioctl.h>
#include <unistd.h>

namespace krova {

namespace {

// No real driver lists more formats on one queue; the bound keeps a faulty
// one from holding start-up.
constexpr quint32 formatLimit = 256;

bool lists(const NodeIoctl &ask, v4l2_buf_type type, quint32 format)
{
    for (quint32 index = 0; index < formatLimit; ++index) {
        v4l2_fmtdesc description {};
        description.index = index;
        description.type = type;
        if (ask(VIDIOC_ENUM_FMT, &description) < 0)
            return false; // EINVAL past the last one
        if (description.pixelformat == format)
            return true;
    }
    return false;
}

NodeIoctl openNode(const QString &path)
{
    // Read-write, as FFmpeg opens it: a node we may only read is no decoder to us.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    auto owner = std::shared_ptr<void>(nullptr, [fd](void *) { ::close(fd); });
    return [fd, owner](unsigned long request, void *argument) {
        int result;
        do
            result = ::ioctl(fd, request, argument);
        while (result < 0 && errno == EINTR);
        return result;
    };
}

} // namespace

bool decodesH264(const NodeIoctl &ask)
{
    v4l2_capability capability {};
    if (ask(VIDIOC_QUERYCAP, &capability) < 0)
        return false;
    // `capabilities` covers every node of the driver; `device_caps`, where
    // the driver fills it, this node alone.
    const quint32 caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps
                                                                          : capability.capabilities;
    if (caps & V4L2_CAP_VIDEO_M2M_MPLANE)
        return lists(ask, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, V4L2_PIX_FMT_H264);
    if (caps & V4L2_CAP_VIDEO_M2M)
        return lists(ask, V4L2_BUF_TYPE_VIDEO_OUTPUT, V4L2_PIX_FMT_H264);
    return false;
}

// A V4L2 H.264 decoder first, then any GPU device, else software.
//
// mpv 0.35's auto-safe tries only its whitelist (NVDEC, VA-API, VDPAU with
// copy-back), which leaves out v4l2m2m-copy, and 0.35 takes a single method,
// not a list. On a Raspberry Pi 4 /dev/dri holds the display's vc4 and v3d
// nodes, which decode nothing through VA-API: auto-safe there decodes in
// software while the board's H.264 decoder (a stateful M2M node) stays idle.
// So the V4L2 decoder wins over a GPU node, as on the boards we know that
// have one there is no VA-API decoder beside it; mpv falls back to software
// for what the node cannot take (another codec, too large a picture).
// Copy-back: mpv 0.35 offers V4L2 decoding in no other form. Without any
// device, mpv's probing only delays every video's start (about a quarter of
// a second on a 2-core machine) and fills the log.
QByteArray chooseHardwareDecoding(const QString &devRoot, const NodeOpener &open)
{
    const QDir dev(devRoot);
    const QStringList videoNodes
        = dev.entryList({ QStringLiteral("video*") }, QDir::System | QDir::Files, QDir::Name);
    for (const QString &name : videoNodes) {
        if (const NodeIoctl ask = open(dev.filePath(name)); ask && decodesH264(ask))
            return QByteArrayLiteral("v4l2m2m-copy");
    }
    const bool drm = !QDir(dev.filePath(QStringLiteral("dri")))
                          .isEmpty(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    const bool nvidia = QFileInfo::exists(dev.filePath(QStringLiteral("nvidiactl")));
    return drm || nvidia ? QByteArrayLiteral("auto-safe") : QByteArrayLiteral("no");
}

QByteArray chosenHardwareDecoding()
{
    static const QByteArray chosen = chooseHardwareDecoding(QStringLiteral("/dev"), &openNode);
    return chosen;
}

} // namespace krova
