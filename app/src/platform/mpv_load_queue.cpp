#include "mpv_load_queue.h"

#include "mpv_open_request.h"
#include "mpv_player.h"

#include <QFile>
#include <mpv/client.h>

namespace krova {

MpvLoadQueue::~MpvLoadQueue()
{
    refuseAll();
}

void MpvLoadQueue::hold(RequestPtr request)
{
    held.append(std::move(request));
}

QList<MpvLoadQueue::RequestPtr> MpvLoadQueue::takeHeld()
{
    return std::exchange(held, {});
}

bool MpvLoadQueue::issue(
    mpv_handle *player, const RequestPtr &request, const ProxySettings &proxies)
{
    const bool withHeaders = !request->headers.isEmpty();
    // A network source reaches the web and nothing else, also through its
    // redirects; local files do not go through these protocols at all.
    QList<std::pair<QByteArray, QByteArray>> streamOptions {
        { "protocol_whitelist", "http,https,tcp,tls,httpproxy" },
    };
    // ffmpeg would send the headers on to wherever a redirect points.
    if (withHeaders)
        streamOptions.emplaceBack("max_redirects", "0");
    // Always given, so that ffmpeg never falls back to its own reading of the
    // environment (http_proxy alone, for https too): the player's choice or
    // none. https is tunnelled with CONNECT.
    if (!request->url.isLocalFile()) {
        const std::optional<QUrl> proxy = proxies.proxyFor(request->url);
        streamOptions.emplaceBack("http_proxy",
            proxy ? proxy->toEncoded(QUrl::RemovePath | QUrl::StripTrailingSlash) : QByteArray());
    }
    const std::optional<QList<QByteArray>> headerList = headerLines(request->headers);
    if (!headerList || setStringList(player, "http-header-fields", *headerList) < 0
        || setKeyValues(player, "stream-lavf-o", streamOptions) < 0) {
        request->finish(false);
        return false;
    }

    const QByteArray address = request->url.isLocalFile()
        ? QFile::encodeName(request->url.toLocalFile())
        : request->url.toEncoded();
    const char *load[] = { "loadfile", address.constData(), "replace", nullptr };
    const quint64 id = ++lastReplyId;
    if (mpv_command_async(player, id, load) < 0) {
        request->finish(false);
        return false;
    }
    issued.insert(id, request);
    return true;
}

MpvLoadQueue::RequestPtr MpvLoadQueue::takeAnswered(quint64 replyId)
{
    return issued.take(replyId);
}

void MpvLoadQueue::refuseAll()
{
    // Waiters resume through the event loop, holding their own request.
    const QList<RequestPtr> waiting = std::exchange(held, {});
    const QList<RequestPtr> unanswered = std::exchange(issued, {}).values();
    for (const RequestPtr &request : waiting + unanswered)
        request->finish(false);
}

} // namespace krova
