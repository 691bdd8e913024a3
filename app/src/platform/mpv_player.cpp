#include "mpv_player.h"

#include "hardware_decoding.h"
#include "header_line.h"

#include <QThreadPool>
#include <mpv/client.h>
#include <vector>

namespace krova {

namespace {

// Replies to our async requests are not waited for.
constexpr quint64 noReply = 0;

bool setOption(mpv_handle *handle, const char *name, const QByteArray &value)
{
    return mpv_set_option_string(handle, name, value.constData()) >= 0;
}

} // namespace

MpvHandle createMpvPlayer(
    void (*wakeup)(void *), void *wakeupContext, std::shared_ptr<void> keepAlive)
{
    mpv_handle *raw = mpv_create();
    if (!raw)
        return nullptr;
    MpvHandle handle(raw, [keepAlive = std::move(keepAlive)](mpv_handle *player) mutable {
        QThreadPool::globalInstance()->start(
            [player, keepAlive = std::move(keepAlive)] { mpv_terminate_destroy(player); });
    });

    const std::pair<const char *, QByteArray> required[] = {
        { "vo", "libmpv" },
        { "hwdec", chosenHardwareDecoding() },
        { "ytdl", "no" },
        { "idle", "yes" },
        { "terminal", "no" },
        { "msg-level", "all=no" },
        { "input-default-bindings", "no" },
        // The last frame stays up while the view fades out after the end.
        { "keep-open", "yes" },
        { "loop-file", "no" },
        { "loop-playlist", "no" },
        { "volume", "0" },
        { "aid", "no" },
        { "tls-verify", "yes" },
        // A file from any host must not make the player open other files or
        // addresses (playlists inside containers, EDL, mov references).
        { "access-references", "no" },
    };
    for (const auto &[name, value] : required) {
        if (!setOption(handle.get(), name, value))
            return nullptr;
    }
    // Not needed for playing: fewer threads and nothing drawn over the video.
    // A failure here costs nothing.
    for (const char *name : { "load-scripts", "osc", "load-stats-overlay", "load-osd-console",
             "load-auto-profiles", "input-vo-keyboard" })
        setOption(handle.get(), name, "no");
    setOption(handle.get(), "osd-level", "0");
    // A source that goes quiet ends with an error instead of waiting for ever.
    // The item's own watch on the picture covers a libmpv without the option.
    setOption(handle.get(), "network-timeout", "10");
    // Black around the picture; the option's name changed in mpv 0.38.
    if (!setOption(handle.get(), "background-color", "#000000"))
        setOption(handle.get(), "background", "#000000");

    mpv_set_wakeup_callback(handle.get(), wakeup, wakeupContext);
    if (mpv_observe_property(handle.get(), noReply, "pause", MPV_FORMAT_FLAG) < 0
        || mpv_observe_property(handle.get(), noReply, "eof-reached", MPV_FORMAT_FLAG) < 0
        || mpv_observe_property(handle.get(), noReply, "time-pos", MPV_FORMAT_DOUBLE) < 0
        || mpv_initialize(handle.get()) < 0)
        return nullptr;
    return handle;
}

std::optional<QList<QByteArray>> headerLines(const QMap<QString, QString> &headers)
{
    QList<QByteArray> lines;
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        const QByteArray name = it.key().toUtf8();
        const QByteArray value = it.value().toUtf8();
        if (name.trimmed().isEmpty() || name.contains(':') || name.contains(' ')
            || breaksHeaderLine(name) || breaksHeaderLine(value))
            return std::nullopt;
        lines.append(name + ": " + value);
    }
    return lines;
}

int setStringList(mpv_handle *handle, const char *name, QList<QByteArray> strings)
{
    std::vector<mpv_node> values(strings.size());
    for (qsizetype i = 0; i < strings.size(); ++i) {
        values[i].format = MPV_FORMAT_STRING;
        values[i].u.string = strings[i].data();
    }
    mpv_node_list list { int(values.size()), values.data(), nullptr };
    mpv_node node;
    node.format = MPV_FORMAT_NODE_ARRAY;
    node.u.list = &list;
    return mpv_set_property(handle, name, MPV_FORMAT_NODE, &node);
}

int setKeyValues(
    mpv_handle *handle, const char *name, QList<std::pair<QByteArray, QByteArray>> pairs)
{
    std::vector<mpv_node> values(pairs.size());
    std::vector<char *> keys(pairs.size());
    for (qsizetype i = 0; i < pairs.size(); ++i) {
        keys[i] = pairs[i].first.data();
        values[i].format = MPV_FORMAT_STRING;
        values[i].u.string = pairs[i].second.data();
    }
    mpv_node_list list { int(values.size()), values.data(), keys.data() };
    mpv_node node;
    node.format = MPV_FORMAT_NODE_MAP;
    node.u.list = &list;
    return mpv_set_property(handle, name, MPV_FORMAT_NODE, &node);
}

} // namespace krova
