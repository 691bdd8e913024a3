#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>
#include <memory>
#include <qcoro/qcorotask.h>

namespace krova {

// One load waiting to be issued, or issued and waiting for the player's answer.
// Shared with the coroutine that waits for it, so it outlives the item if need be.
// GUI thread only.
class MpvOpenRequest : public QObject
{
    Q_OBJECT
public:
    MpvOpenRequest(QUrl url, QMap<QString, QString> headers);

    // The answer; only the first counts.
    void finish(bool accepted);
    // Completes with the answer, holding the request until then.
    [[nodiscard]] static QCoro::Task<bool> answer(std::shared_ptr<MpvOpenRequest> request);

    const QUrl url;
    const QMap<QString, QString> headers;
    bool done = false;
    bool ok = false;

signals:
    void finished();
};

} // namespace krova
