#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

namespace krova {

// Asks an open V4L2 device node one ioctl question, as ::ioctl on its
// descriptor would: 0 or more on success, -1 on failure.
using NodeIoctl = std::function<int(unsigned long request, void *argument)>;
// Opens the device node at `path` for questions; empty when it cannot be
// opened (missing, or not ours to open), in which case mpv could not use it
// either. The node stays open while the returned function lives.
using NodeOpener = std::function<NodeIoctl(const QString &path)>;

// Whether the node is a memory-to-memory decoder that takes H.264: it says it
// is M2M, and its OUTPUT queue (what goes in) lists H.264. A camera that gives
// H.264, an encoder that makes it and a stateless decoder (which takes slices,
// not a stream, and which FFmpeg's V4L2 wrappers cannot drive) do not count.
[[nodiscard]] bool decodesH264(const NodeIoctl &ask);

// mpv's hardware decoding setting for the machine whose device folder is
// `devRoot` ("/dev"), with the V4L2 nodes asked through `open`.
[[nodiscard]] QByteArray chooseHardwareDecoding(const QString &devRoot, const NodeOpener &open);

// The same for this machine, through the real device nodes; worked out once
// per process, since the nodes do not come and go while the player runs.
// Any thread.
[[nodiscard]] QByteArray chosenHardwareDecoding();

} // namespace krova
