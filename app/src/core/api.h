#pragma once

#include "models.h"
#include "play_event.h"
#include "screen_service_client.h"
#include "trust_config.h"

#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>

namespace krova {

class HttpClient;
class KeyValueStore;
class ProgramTooLargeError;
struct HttpAnswer;

struct PairResult
{
    QString screenId;
    QString name;
};

// The screen service client. Holds the device token in memory and makes every
// request to the service. One instance per run, owned by the root view and lent
// to the screens, the controller and the item views.
class KrovaApi : public QObject, public ScreenServiceClient
{
    Q_OBJECT
public:
    static inline const QString deviceTokenKey = QStringLiteral("krova.deviceToken");
    static inline const QString screenNameKey = QStringLiteral("krova.screenName");

    // `store` is the per-user key-value store bound at start-up; it may be null
    // when its binding failed, and then every store operation fails. `trust`
    // names the service and its certificates. Requests go through `http`, the
    // player's one HTTP client with its proxies; a request made after it has
    // gone fails.
    KrovaApi(KeyValueStore *store, TrustConfig trust, HttpClient &http, QObject *parent = nullptr);
    ~KrovaApi() override;

    // Sets the token from the store (none when absent; a stored empty text is kept).
    void loadToken();
    // Forgets the token in memory at once, then removes it and the screen name
    // from the store. The reboot token stays.
    void clearToken();
    // True when a token of at least one character is held. Reads memory only.
    [[nodiscard]] bool isPaired() const override;
    // Names the token held without revealing it; empty when none is held.
    [[nodiscard]] QByteArray tokenTag() const override;

    [[nodiscard]] const QString &serviceOrigin() const { return trustConfig.serviceOrigin(); }
    [[nodiscard]] const TrustConfig &trust() const { return trustConfig; }

    // Exchanges a pairing code for a device token, which is then held and stored.
    QCoro::Task<PairResult> pair(QString code);
    // A request whose `owner` is given ends, with a failure, when the owner is
    // destroyed: that is how a caller cancels it. A program beyond
    // ProgramLimits fails with ProgramTooLargeError, named in one log line an
    // hour at most; it is parsed off the UI thread.
    QCoro::Task<ProgramPtr> fetchProgram(QObject *owner = nullptr) override;
    QCoro::Task<> heartbeat(
        std::optional<bool> kiosk = std::nullopt, QObject *owner = nullptr) override;
    // Never fails. Completes with true when the batch reached the service (any
    // HTTP answer but a gateway's 502, 503 or 504), false when it did not.
    QCoro::Task<bool> postPlays(QList<PlayEvent> events) override;
    QCoro::Task<QByteArray> fetchBytes(QString url, QObject *owner = nullptr);

    // The Authorization header for a request to `url`: the bearer token when
    // `url` is on the service's own origin, nothing for any other host.
    [[nodiscard]] QMap<QString, QString> mediaHeaders(const QUrl &url) const;
    // Where a media address leads once its redirects are followed, with the
    // bearer token sent only while they stay on the service's origin: an
    // address that a player can open without following redirects itself.
    // Fails on a transport failure or an answer other than 2xx, and at once
    // when `owner` goes (unless it is null).
    QCoro::Task<QUrl> resolveMedia(QUrl url, QObject *owner = nullptr);

private:
    friend class KrovaApiTestAccess;

    // Called by pairing: memory first, then the store.
    void _saveToken(const QString &token);
    // The store, opened on first use; throws StoreError when there is none.
    [[nodiscard]] KeyValueStore &openStore();
    [[nodiscard]] QUrl _u(const QString &path) const;
    [[nodiscard]] HttpClient &client() const;
    [[nodiscard]] QList<std::pair<QByteArray, QByteArray>> _authHeaders() const;
    [[nodiscard]] static nlohmann::json _decode(const QString &text);
    QCoro::Task<HttpAnswer> postJson(
        const QString &path, const nlohmann::ordered_json &body, QObject *owner = nullptr);
    // A GET carrying the bearer token wherever it stays on the service's
    // origin; a zero deadline or size takes the client's default for service
    // calls. Without an owner the request ends with the client.
    QCoro::Task<HttpAnswer> getAuthorized(QUrl url, std::chrono::milliseconds deadline = {},
        QObject *owner = nullptr, qint64 maxBytes = 0);
    void reportRefusedProgram(const ProgramTooLargeError &error);

    TrustConfig trustConfig;
    QPointer<KeyValueStore> store;
    QPointer<HttpClient> http;
    std::optional<QString> deviceToken;
    QElapsedTimer sinceRefusalLine;
};

} // namespace krova
