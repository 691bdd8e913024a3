#include "media_probe.h"

#include <QFile>
#include <algorithm>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace krova {

namespace {

struct InputCloser
{
    void operator()(AVFormatContext *context) const { avformat_close_input(&context); }
};
struct PacketFreer
{
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};

// What the last packets may fall short of the stated length by: a container
// rounds its duration, and an estimated one is a guess.
constexpr int64_t slack = AV_TIME_BASE / 5;

} // namespace

bool isWholeMedia(const QString &path)
{
    AVFormatContext *opened = nullptr;
    if (avformat_open_input(&opened, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
        return false;
    const std::unique_ptr<AVFormatContext, InputCloser> input(opened);
    if (avformat_find_stream_info(input.get(), nullptr) < 0)
        return false;
    const bool playable = std::any_of(
        input->streams, input->streams + input->nb_streams, [](const AVStream *stream) {
            const AVMediaType type = stream->codecpar->codec_type;
            return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
        });
    if (!playable)
        return false;

    const int64_t start = input->start_time == AV_NOPTS_VALUE ? 0 : input->start_time;
    const int64_t size = input->pb ? avio_size(input->pb) : -1;
    const std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    if (!packet)
        return false;
    int64_t reached = 0;
    int64_t packets = 0;
    int result = 0;
    while ((result = av_read_frame(input.get(), packet.get())) >= 0) {
        const AVStream *stream = input->streams[packet->stream_index];
        const bool cut = (packet->flags & AV_PKT_FLAG_CORRUPT)
            || (size >= 0 && packet->pos >= 0 && packet->pos + packet->size > size);
        const int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (at != AV_NOPTS_VALUE) {
            const int64_t end = av_rescale_q(
                at + std::max<int64_t>(packet->duration, 0), stream->time_base, AV_TIME_BASE_Q);
            reached = std::max(reached, end - start);
        }
        av_packet_unref(packet.get());
        if (cut)
            return false;
        ++packets;
    }
    if (result != AVERROR_EOF || packets == 0)
        return false;
    // Where the container states a length, the packets must have come to it;
    // where it does not (a stream format), what read is what there is.
    return input->duration == AV_NOPTS_VALUE || input->duration <= 0
        || reached + slack >= input->duration;
}

} // namespace krova
