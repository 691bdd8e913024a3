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
    // A call answers once; a cancelled call takes no later answer.
    void answer(ProgramPtr value = nullptr)
    {
        if (done)
            return;
        program = std::move(value);
        finish();
    }
    template <typename Exception> void fail(Exception error)
    {
        if (done)
            return;
        failure = std::make_exception_ptr(std::move(error));
        finish();
    }
    [[nodiscard]] bool answered() const { return done; }
    // The caller cancelled the call by destroying its owner, as the real
    // client does: the call fails.
    void watchOwner(QObject *owner)
    {
        if (owner)
            connect(owner, &QObject::destroyed, this, [this] {
                if (!done) {
                    cancelled = true;
                    failure = std::make_exception_ptr(NetworkError("cancelled"));
                    done = true;
                    emit finished();
                }
            });
    }

    bool cancelled = false;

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
        for (const auto &calls : { fetches, heartbeats, posts }) {
            for (const auto &call : calls) {
                if (!call->answered())
                    call->fail(NetworkError("the fake service is gone"));
            }
        }
    }

    QCoro::Task<ProgramPtr> fetchProgram(QObject *owner) override
    {
        auto call = std::make_shared<PendingCall>();
        call->watchOwner(owner);
        fetches.append(call);
        if (autoProgram)
            autoProgram(*call);
        if (!call->answered())
            co_await qCoro(call.get(), &PendingCall::finished);
        if (call->failure)
            std::rethrow_exception(call->failure);
        co_return call->program;
    }

    QCoro::Task<> heartbeat(std::optional<bool>, QObject *owner) override
    {
        auto call = std::make_shared<PendingCall>();
        call->watchOwner(owner);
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
        if (!holdPosts)
            co_return deliver;
        auto call = std::make_shared<PendingCall>();
        posts.append(call);
        co_await qCoro(call.get(), &PendingCall::finished);
        co_return !call->failure;
    }

    std::function<void(PendingCall &)> autoProgram;
    std::function<void(PendingCall &)> autoHeartbeat = [](PendingCall &call) { call.answer(); };
    QList<std::shared_ptr<PendingCall>> fetches;
    QList<std::shared_ptr<PendingCall>> heartbeats;
    QList<QList<PlayEvent>> batches;
    bool deliver = true;
    // Posts wait for the test to answer them (a failure: not delivered).
    bool holdPosts = false;
    QList<std::shared_ptr<PendingCall>> posts;
};

} // namespace krova::test
