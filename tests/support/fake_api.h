#pragma once

#include "api.h"
#include "errors.h"
#include "screen_service_client.h"
#include "support/fake_store.h"
#include "support/unused_http_client.h"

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

// Answers to the calls of playing, scripted by the test: by default every
// call waits until the test answers it; `autoAnswer` answers on the spot.
class ScriptedService
{
public:
    ScriptedService() = default;
    ScriptedService(const ScriptedService &) = delete;
    ScriptedService &operator=(const ScriptedService &) = delete;

    // Calls nobody answered end now, so that no waiting coroutine outlives the test.
    ~ScriptedService()
    {
        for (const auto &calls : { fetches, heartbeats, posts }) {
            for (const auto &call : calls) {
                if (!call->answered())
                    call->fail(NetworkError("the fake service is gone"));
            }
        }
    }

    QCoro::Task<ProgramPtr> scriptedFetch(QObject *owner)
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

    QCoro::Task<> scriptedHeartbeat(QObject *owner)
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

    QCoro::Task<bool> scriptedPost(QList<PlayEvent> events)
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

// The screen service as the controller and the uploader see it, holding the
// device token `token` (none while it is empty).
class FakeService final : public ScreenServiceClient, public ScriptedService
{
public:
    QCoro::Task<ProgramPtr> fetchProgram(QObject *owner) override { return scriptedFetch(owner); }
    QCoro::Task<> heartbeat(std::optional<bool>, QObject *owner) override
    {
        return scriptedHeartbeat(owner);
    }
    QCoro::Task<bool> postPlays(QList<PlayEvent> events) override
    {
        return scriptedPost(std::move(events));
    }
    [[nodiscard]] bool isPaired() const override { return !token.isEmpty(); }
    [[nodiscard]] QByteArray tokenTag() const override { return tokenTagOf(token); }

    QString token;
};

// A whole service client with the scripted answers, for the screens, which
// hand it to their views too; the token lives in `store` as in the player.
class FakeApi final : private UnusedHttpClient, public KrovaApi, public ScriptedService
{
public:
    explicit FakeApi(KeyValueStore *store)
        : KrovaApi(store, TrustConfig(QStringLiteral("https://service.invalid"), {}),
            UnusedHttpClient::http)
    { }

    QCoro::Task<ProgramPtr> fetchProgram(QObject *owner) override { return scriptedFetch(owner); }
    QCoro::Task<> heartbeat(std::optional<bool>, QObject *owner) override
    {
        return scriptedHeartbeat(owner);
    }
    QCoro::Task<bool> postPlays(QList<PlayEvent> events) override
    {
        return scriptedPost(std::move(events));
    }
};

} // namespace krova::test
