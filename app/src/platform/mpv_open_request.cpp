/*
 * Carries one yes-or-no answer from finish() to the coroutine that awaits it in answer().
 */
#include "mpv_open_request.h"

#include <qcoro/qcorosignal.h>

namespace krova {

MpvOpenRequest::MpvOpenRequest(QUrl url, QMap<QString, QString> headers)
    : url(std::move(url))
    , headers(std::move(headers))
{ }

void MpvOpenRequest::finish(bool accepted)
{
    if (done)
        return;
    done = true;
    ok = accepted;
    emit finished();
}

QCoro::Task<bool> MpvOpenRequest::answer(std::shared_ptr<MpvOpenRequest> request)
{
    // finished() fires only once, so awaiting it after an early refusal would never resume.
    if (!request->done)
        co_await qCoro(request.get(), &MpvOpenRequest::finished);
    co_return request->ok;
}

} // namespace krova
