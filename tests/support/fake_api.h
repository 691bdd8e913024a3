#pragma once

#include "api.h"
#include "errors.h"
#include "support/fake_store.h"

#include <QCoreApplication>
#include <QObject>
#include <exception>
#include <functional>
#include <memory>
#include <qcoro/qcorosignal.h>

namespace krova::test {

// One call to the fake service, answered when the test says so.
class PendingCall : public QObject
{
    Q_OBJECT
public:
    void answer(ProgramPtr value = nullptr)
    {
        program = std::move(value);
        finish();
    }
    template <typename Exception> void fail(Exception error)
    {
        failure = std::make_exception_ptr(std::move(error));
        finish();
    }
    [[nodiscard]] bool answered() const { return done; }

    ProgramPtr program;
    std::exception_ptr failure;

signals:
    void finished();

private:
    // Waiters resume through the event loop; deliver that at once, so the test
    // sees the outcome on the next line.
    void finish()
    {
        done = true;
        emit finished();
        QCoreApplication::processEvents();
    }
    bool done = false;
};

// A service client whose answers the test scripts: by default every call
// waits until the test answers it; `autoAnswer` answers on the spot.
class FakeApi : public KrovaApi
{
public:
    explicit FakeApi(KeyValueStore *store)
        : KrovaApi(store, TrustConfig(QStringLiteral("https://service.invalid"), {}))
    { }

    // Calls nobody answered end now, so that no waiting coroutine outlives the test.
    ~FakeApi() override
    {
        for (const auto &calls : { fetches, heartbeats }) {
            for (const auto &call : calls) {
                if (!call->answered())
                    call->fail(NetworkError("the fake service is gone"));
            }
        }
    }

    QCoro::Task<ProgramPtr> fetchProgram() override
    {
        auto call = std::make_shared<PendingCall>();
        fetches.append(call);
        if (autoProgram)
            autoProgram(*call);
        if (!call->answered())
            co_await qCoro(call.get(), &PendingCall::finished);
        if (call->failure)
            std::rethrow_exception(call->failure);
        co_return call->program;
    }

    QCoro::Task<> heartbeat(std::optional<bool>) override
    {
        auto call = std::make_shared<PendingCall>();
        heartbeats.append(call);
        if (autoHeartbeat)
            autoHeartbeat(*call);
        if (!call->answered())
            co_await qCoro(call.get(), &PendingCall::finished);
        if (call->failure)
            std::rethrow_exception(call->failure);
    }

    QCoro::Task<bool> postPlays(QList<PlayEvent> events) override
    {
        batches.append(events);
        co_return deliver;
    }

    std::function<void(PendingCall &)> autoProgram;
    std::function<void(PendingCall &)> autoHeartbeat = [](PendingCall &call) { call.answer(); };
    QList<std::shared_ptr<PendingCall>> fetches;
    QList<std::shared_ptr<PendingCall>> heartbeats;
    QList<QList<PlayEvent>> batches;
    bool deliver = true;
};

} // namespace krova::test
