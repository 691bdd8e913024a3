#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPair>
#include <QProcess>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>
#include <nlohmann/json.hpp>

namespace krova::test {

// Runs the built krova_dev_service as a child process for a test: fresh
// temporary data and content folders, a free port (or a given one), and
// synchronous helpers for its control API. Every connection verifies the
// service's certificate against the development CA. The service ends with this object, or on its
// own if the test process dies (its stdin closes).
class DevService
{
public:
    using Json = nlohmann::ordered_json;
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    struct Reply
    {
        int status = 0; // 0 when no HTTP answer arrived
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString errorString;
        Headers headers;
        QByteArray body;

        [[nodiscard]] QByteArray header(const QByteArray &name) const;
        [[nodiscard]] bool hasHeader(const QByteArray &name) const;
        // The body as JSON; a discarded value when it is not JSON.
        [[nodiscard]] Json json() const;
    };

    // The krova_dev_service executable of this build.
    static QString executable();

    // An empty tlsDir uses the shared folder of the build (see tlsDir()). Port 0
    // takes a free port; a fixed one is for a player built against that origin.
    explicit DevService(QString tlsDir = {}, quint16 port = 0);
    ~DevService();
    DevService(const DevService &) = delete;
    DevService &operator=(const DevService &) = delete;

    // Starts the service, or starts it again with the same folders after stop().
    bool start();
    // Asks the service to shut down and waits for it; true when it exited cleanly.
    bool stop();
    [[nodiscard]] bool isRunning() const;
    [[nodiscard]] QString errorString() const { return error; }
    // Log each request on the service's stderr (off by default).
    void setLogRequests(bool on) { logRequests = on; }

    [[nodiscard]] quint16 port() const { return servicePort; }
    [[nodiscard]] QString origin() const;
    [[nodiscard]] QUrl url(const QString &pathAndQuery) const;
    [[nodiscard]] QString tlsDir() const { return tlsDirectory; }
    [[nodiscard]] QString caFile() const;
    [[nodiscard]] QSslConfiguration sslConfiguration() const;
    [[nodiscard]] QString dataDir() const { return data.path(); }
    [[nodiscard]] QString contentDir() const { return content.path(); }
    [[nodiscard]] QByteArray adminToken() const { return admin; }
    // Every line the service printed on stdout so far.
    [[nodiscard]] QStringList outputLines();

    // One request to the service; redirects are not followed.
    Reply request(const QByteArray &method, const QString &pathAndQuery,
        const QByteArray &body = {}, const Headers &headers = {});
    Reply get(const QString &pathAndQuery, const QByteArray &token = {});
    Reply postJson(const QString &pathAndQuery, const Json &body, const QByteArray &token = {});
    // Raw bytes over a verified TLS connection; returns what the service sent
    // until it closed the connection (send "Connection: close" to make it).
    QByteArray rawExchange(const QByteArray &bytes);

    // Pairing.
    QString code();
    bool setCode(const QString &code);
    // Pairs with the current code; the device token, or empty on failure.
    QByteArray pair(QString *screenId = nullptr);

    // Control API: any call with the admin header, and helpers for the common ones.
    Reply control(const QByteArray &method, const QString &path, const QByteArray &body = {});
    bool script(const Json &rule);
    bool clearScripts();
    Json requests();
    bool clearRequests();
    bool revoke(const QByteArray &token);
    bool revokeAll();
    Json plays();
    Json heartbeats();

    // Content folder.
    bool writeProgram(const Json &program);
    bool writeProgramText(const QByteArray &text);
    bool removeProgram();
    bool addMedia(const QString &relativePath, const QByteArray &bytes);

private:
    void drainOutput();

    QString tlsDirectory;
    QTemporaryDir data;
    QTemporaryDir content;
    std::unique_ptr<QProcess> process;
    QNetworkAccessManager network;
    QByteArray outputBuffer;
    QStringList lines;
    quint16 requestedPort = 0;
    quint16 servicePort = 0;
    QByteArray admin;
    QString error;
    bool logRequests = false;
};

} // namespace krova::test
