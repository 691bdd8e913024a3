/*
 * Proves at start-up that libmpv works, and later keeps ffmpeg's output off stderr. The check
 * compares API versions before anything else, then creates, configures and initialises a throwaway
 * player, and turns each failure into a VideoInitError. QuietVideoLog's handle gets its options
 * but is never initialised.
 */
#include "video_component.h"

#include <clocale>
#include <memory>
#include <mpv/client.h>
#include <string>

namespace krova {

namespace {

struct MpvDestroy
{
    void operator()(mpv_handle *handle) const { mpv_terminate_destroy(handle); }
};

void succeed(int status, const char *what)
{
    if (status < 0)
        throw VideoInitError(std::string(what) + ": " + mpv_error_string(status));
}

} // namespace

void VideoComponent::check()
{
    // The major version sits above the low 16 bits, so 0x20001 gives 2. Only a different major is
    // refused; a different minor passes.
    const unsigned long loaded = mpv_client_api_version();
    if ((loaded >> 16) != (MPV_CLIENT_API_VERSION >> 16))
        throw VideoInitError("libmpv client API " + std::to_string(loaded >> 16) + " found, "
            + std::to_string(MPV_CLIENT_API_VERSION >> 16) + " required");

    // libmpv refuses to start under locales with a decimal comma.
    std::setlocale(LC_NUMERIC, "C");
    std::unique_ptr<mpv_handle, MpvDestroy> player(mpv_create());
    if (!player)
        throw VideoInitError("mpv_create failed");
    succeed(mpv_set_option_string(player.get(), "vo", "libmpv"), "vo=libmpv");
    succeed(mpv_set_option_string(player.get(), "terminal", "no"), "terminal=no");
    succeed(mpv_initialize(player.get()), "mpv_initialize");
}

QuietVideoLog::QuietVideoLog()
    : first(mpv_create())
{
    // A failed mpv_create leaves null here, which is not an error: the log is then just not
    // silenced.
    if (first) {
        mpv_set_option_string(first, "terminal", "no");
        mpv_set_option_string(first, "msg-level", "all=no");
    }
}

QuietVideoLog::~QuietVideoLog()
{
    if (first)
        mpv_terminate_destroy(first);
}

} // namespace krova
