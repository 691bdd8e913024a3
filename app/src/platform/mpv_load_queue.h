#pragma once

#include "proxy_settings.h"

#include <QHash>
#include <QList>
#include <memory>

struct mpv_handle;

namespace krova {

class MpvOpenRequest;

// The loads of one player: those that wait for its render context, and those
// issued to mpv that wait for its answer. Every request it lets go of without
// an answer is finished as refused, so no waiter is left hanging.
// GUI thread only.
class MpvLoadQueue
{
public:
    using RequestPtr = std::shared_ptr<MpvOpenRequest>;

    MpvLoadQueue() = default;
    MpvLoadQueue(const MpvLoadQueue &) = delete;
    MpvLoadQueue &operator=(const MpvLoadQueue &) = delete;
    // Refuses whatever is still waiting or unanswered.
    ~MpvLoadQueue();

    // Keeps `request` until the render context exists.
    void hold(RequestPtr request);
    // The held requests, oldest first; the queue forgets them.
    [[nodiscard]] QList<RequestPtr> takeHeld();
    // Asks `player` to play the request's media in place of what plays, with
    // its headers and through `proxies`. False, with the request refused, when
    // mpv would not take the options or the command.
    bool issue(mpv_handle *player, const RequestPtr &request, const ProxySettings &proxies);
    // The issued request that mpv's reply `replyId` answers, if any; forgotten here.
    [[nodiscard]] RequestPtr takeAnswered(quint64 replyId);
    [[nodiscard]] bool hasIssued() const { return !issued.isEmpty(); }
    // Refuses every request, held and issued.
    void refuseAll();

    // Reply id of requests whose replies nobody waits for.
    static constexpr quint64 noReply = 0;

private:
    QList<RequestPtr> held;
    QHash<quint64, RequestPtr> issued;
    quint64 lastReplyId = noReply;
};

} // namespace krova
