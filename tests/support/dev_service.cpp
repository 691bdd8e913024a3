/*
 * Starts the service as a child process, learns its port from its standard output and its admin
 * token from a file in the data folder, then talks to it over HTTPS. start() has to succeed before
 * the request helpers can reach anything, since they build on the port and token it stores. Most
 * helpers end in request(), which blocks its caller with a nested event loop, so other handlers of
 * the test may run meanwhile. The temporary folders live as long as the object, which lets a
 * stopped service start again with its data.
 */
#include "dev_service.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QSslSocket>
#include <QTimer>

#ifndef KROVA_DEV_SERVICE_PATH
#error "KROVA_DEV_SERVICE_PATH must name the krova_dev_service executable"
#endif

namespace krova::test {

namespace {

// Generous: the first start in a fresh build also makes the certificates.
constexpr int startTimeoutMs = 10'000;
// For request() this limits how long a transfer may stall; for rawExchange() it limits the whole
// exchange.
constexpr int requestTimeoutMs = 10'000;

QString defaultTlsDir()
{
#ifdef KROVA_DEV_SERVICE_TLS_DIR
    return QStringLiteral(KROVA_DEV_SERVICE_TLS_DIR);
#else
    // Beside the service binary: shared by the tests of one build, owned by it.
    return QFileInfo(QStringLiteral(KROVA_DEV_SERVICE_PATH)).absolutePath()
        + QStringLiteral("/dev-tls");
#endif
}

// A failed open or a short write skips commit(), so a file already at that path keeps its former
// content.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

} // namespace

// Names match in any letter case and the first match wins. A missing header and an empty one both
// give an empty value; hasHeader() tells them apart.
QByteArray DevService::Reply::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool DevService::Reply::hasHeader(const QByteArray &name) const
{
    for (const auto &entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// The last argument turns parse exceptions off. A discarded value answers false to is_object(), so
// callers can test the shape of the answer without catching anything.
DevService::Json DevService::Reply::json() const
{
    return Json::parse(body.cbegin(), body.cend(), nullptr, false);
}

QString DevService::executable()
{
    return QStringLiteral(KROVA_DEV_SERVICE_PATH);
}

DevService::DevService(QString tlsDir, quint16 port)
    : tlsDirectory(tlsDir.isEmpty() ? defaultTlsDir() : std::move(tlsDir))
    , requestedPort(port)
{ }

// Stopping in the body matters: the shutdown request needs the network manager, and the folders
// are removed only after the service has ended.
DevService::~DevService()
{
    stop();
}

bool DevService::isRunning() const
{
    return process && process->state() != QProcess::NotRunning;
}

bool DevService::start()
{
    if (isRunning())
        return true;
    if (!data.isValid() || !content.isValid()) {
        error = QStringLiteral("cannot create temporary folders");
        return false;
    }
    // Lines of an earlier run would otherwise be scanned below and their old port taken for the
    // new one.
    lines.clear();
    outputBuffer.clear();
    servicePort = 0;

    process = std::make_unique<QProcess>();
    process->setProgram(executable());
    QStringList arguments = { QStringLiteral("--tls-dir"), tlsDirectory, QStringLiteral("--data"),
        data.path(), QStringLiteral("--content"), content.path(), QStringLiteral("--port"),
        QString::number(requestedPort), QStringLiteral("--exit-on-stdin-eof") };
    if (!logRequests)
        arguments << QStringLiteral("--quiet");
    process->setArguments(arguments);
    // Standard error goes straight to the test's own, so only standard output reaches the line
    // parser.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start();
    if (!process->waitForStarted(startTimeoutMs)) {
        error = QStringLiteral("cannot start %1: %2").arg(executable(), process->errorString());
        process.reset();
        return false;
    }

    const QString listening = QStringLiteral("listening on https://localhost:");
    // One deadline covers the whole wait; each read gets only the time that is left.
    const QDeadlineTimer deadline(startTimeoutMs);
    bool haveCode = false;
    // Both the port and the pairing code line must have been seen. They may come in either order
    // or in separate reads, so all lines are scanned again after each one. The wait also ends
    // early when the process exits.
    while (servicePort == 0 || !haveCode) {
        if (!process->waitForReadyRead(int(deadline.remainingTime())))
            break;
        drainOutput();
        for (const QString &line : std::as_const(lines)) {
            if (line.startsWith(listening))
                servicePort = quint16(line.mid(listening.size()).toUInt());
            haveCode = haveCode || line.startsWith(QStringLiteral("pairing code: "));
        }
    }
    if (servicePort == 0 || !haveCode) {
        error = QStringLiteral("the service did not report its port (exit code %1)")
                    .arg(process->exitCode());
        process->kill();
        process->waitForFinished();
        process.reset();
        return false;
    }
    // From here on, output is collected whenever an event loop runs. The process is both sender
    // and context, so the connection goes away with it.
    QObject::connect(process.get(), &QProcess::readyReadStandardOutput, process.get(),
        [this] { drainOutput(); });

    QFile token(QDir(data.path()).absoluteFilePath(QStringLiteral("admin.token")));
    if (!token.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read admin.token");
        return false;
    }
    // Trimmed because the token is sent as a header value, which can't hold a line end.
    admin = token.readAll().trimmed();
    return true;
}

// With no process there is nothing to stop, and that counts as success. A process that already
// ended by itself is still judged by its exit status.
bool DevService::stop()
{
    if (!process)
        return true;
    if (process->state() != QProcess::NotRunning) {
        // Needs the port and the admin token, which is why servicePort is cleared only at the end.
        control("POST", QStringLiteral("/_dev/shutdown"));
        if (!process->waitForFinished(startTimeoutMs)) {
            process->kill();
            process->waitForFinished();
        }
    }
    const bool clean = process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    // Takes the last output before the process object goes, so outputLines() can still return it
    // after a stop.
    drainOutput();
    process.reset();
    servicePort = 0;
    return clean;
}

// Moves complete lines from the buffer to `lines` and keeps an unfinished one for the next call:
// "ab\ncd" yields "ab" and leaves "cd" until its newline arrives.
void DevService::drainOutput()
{
    if (!process)
        return;
    outputBuffer += process->readAllStandardOutput();
    qsizetype newline;
    while ((newline = outputBuffer.indexOf('\n')) >= 0) {
        lines << QString::fromUtf8(outputBuffer.left(newline));
        outputBuffer.remove(0, newline + 1);
    }
}

QStringList DevService::outputLines()
{
    // A poll without waiting: it picks up output already in the pipe even when the test has run no
    // event loop since.
    if (isRunning())
        process->waitForReadyRead(0);
    drainOutput();
    return lines;
}

QString DevService::origin() const
{
    return QStringLiteral("https://localhost:%1").arg(servicePort);
}

QUrl DevService::url(const QString &pathAndQuery) const
{
    return QUrl(origin() + pathAndQuery);
}

QString DevService::caFile() const
{
    return QDir(tlsDirectory).absoluteFilePath(QStringLiteral("ca.pem"));
}

// Adds the development CA to the default authorities and leaves certificate verification on. The
// file is read at each call, so it has to exist by then.
QSslConfiguration DevService::sslConfiguration() const
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(caFile());
    return tls;
}

DevService::Reply DevService::request(const QByteArray &method, const QString &pathAndQuery,
    const QByteArray &body, const Headers &headers)
{
    QNetworkRequest request(url(pathAndQuery));
    request.setSslConfiguration(sslConfiguration());
    request.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(requestTimeoutMs);
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);

    // A GET goes out without its body; `body` is used for the other methods only.
    std::unique_ptr<QNetworkReply> reply(
        method == "GET" ? network.get(request) : network.sendCustomRequest(request, method, body));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished won't emit the signal again, and the loop would never
    // quit.
    if (!reply->isFinished())
        loop.exec();

    Reply result;
    // Without an HTTP answer the attribute is invalid and converts to 0; `error` and `errorString`
    // then tell why.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.error = reply->error();
    result.errorString = reply->errorString();
    result.headers = reply->rawHeaderPairs();
    result.body = reply->readAll();
    return result;
}

// An empty token sends no Authorization header at all, which lets a test make an unpaired request.
DevService::Reply DevService::get(const QString &pathAndQuery, const QByteArray &token)
{
    Headers headers;
    if (!token.isEmpty())
        headers.emplaceBack("Authorization", "Bearer " + token);
    return request("GET", pathAndQuery, {}, headers);
}

DevService::Reply DevService::postJson(
    const QString &pathAndQuery, const Json &body, const QByteArray &token)
{
    Headers headers = { { "Content-Type", "application/json" } };
    if (!token.isEmpty())
        headers.emplaceBack("Authorization", "Bearer " + token);
    return request("POST", pathAndQuery, QByteArray::fromStdString(body.dump()), headers);
}

// Ends on disconnect, on a socket error or at the deadline, and returns whatever had arrived by
// then. The result alone doesn't tell these endings apart, and it is empty when the TLS handshake
// fails.
QByteArray DevService::rawExchange(const QByteArray &bytes)
{
    QSslSocket socket;
    socket.setSslConfiguration(sslConfiguration());
    QByteArray received;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Written only after the handshake, so the bytes travel over the verified connection.
    QObject::connect(&socket, &QSslSocket::encrypted, &loop, [&] { socket.write(bytes); });
    QObject::connect(&socket, &QSslSocket::readyRead, &loop, [&] { received += socket.readAll(); });
    QObject::connect(&socket, &QSslSocket::disconnected, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QSslSocket::errorOccurred, &loop, &QEventLoop::quit);
    socket.connectToHostEncrypted(QStringLiteral("localhost"), servicePort);
    deadline.start(requestTimeoutMs);
    loop.exec();
    received += socket.readAll();
    socket.abort();
    return received;
}

// Adds the admin header to an ordinary request. The JSON content type goes along only when there
// is a body.
DevService::Reply DevService::control(
    const QByteArray &method, const QString &path, const QByteArray &body)
{
    Headers headers = { { "X-Krova-Admin", admin } };
    if (!body.isEmpty())
        headers.emplaceBack("Content-Type", "application/json");
    return request(method, path, body, headers);
}

// Returns an empty string when the request fails or the answer has no text under "code"; the type
// checks come before get(), which would throw on another type.
QString DevService::code()
{
    const Json answer = control("GET", QStringLiteral("/_dev/code")).json();
    return answer.is_object() && answer.contains("code") && answer["code"].is_string()
        ? QString::fromStdString(answer["code"].get<std::string>())
        : QString();
}

bool DevService::setCode(const QString &code)
{
    const Json body = { { "code", code.toStdString() } };
    return control("POST", QStringLiteral("/_dev/code"), QByteArray::fromStdString(body.dump()))
               .status
        == 200;
}

// Makes two requests: one for the current code, one to pair with it. `screenId` is written only
// when pairing succeeded and the answer carries it as text; otherwise the caller's value stays as
// it was.
QByteArray DevService::pair(QString *screenId)
{
    const Reply reply = postJson(
        QStringLiteral("/api/screens/pair"), { { "pairingCode", code().toStdString() } });
    const Json answer = reply.json();
    if (reply.status != 200 || !answer.is_object() || !answer.contains("deviceToken"))
        return {};
    if (!answer["deviceToken"].is_string())
        return {};
    if (screenId && answer.contains("screenId") && answer["screenId"].is_string())
        *screenId = QString::fromStdString(answer["screenId"].get<std::string>());
    return QByteArray::fromStdString(answer["deviceToken"].get<std::string>());
}

bool DevService::script(const Json &rule)
{
    return control("POST", QStringLiteral("/_dev/script"), QByteArray::fromStdString(rule.dump()))
               .status
        == 200;
}

// The DELETE calls count 204 as success, unlike the POST helpers, which expect 200.
bool DevService::clearScripts()
{
    return control("DELETE", QStringLiteral("/_dev/script")).status == 204;
}

// A failed call whose body isn't JSON gives a discarded value, so check the type before indexing.
DevService::Json DevService::requests()
{
    return control("GET", QStringLiteral("/_dev/requests")).json();
}

bool DevService::clearRequests()
{
    return control("DELETE", QStringLiteral("/_dev/requests")).status == 204;
}

bool DevService::revoke(const QByteArray &token)
{
    const Json body = { { "token", token.toStdString() } };
    return control("POST", QStringLiteral("/_dev/revoke"), QByteArray::fromStdString(body.dump()))
               .status
        == 200;
}

bool DevService::revokeAll()
{
    return control("POST", QStringLiteral("/_dev/revoke"), R"({"all":true})").status == 200;
}

DevService::Json DevService::plays()
{
    return control("GET", QStringLiteral("/_dev/plays")).json();
}

DevService::Json DevService::heartbeats()
{
    return control("GET", QStringLiteral("/_dev/heartbeats")).json();
}

bool DevService::writeProgram(const Json &program)
{
    return writeProgramText(QByteArray::fromStdString(program.dump()));
}

bool DevService::writeProgramText(const QByteArray &text)
{
    // Written whole and renamed into place: the service reads it at any moment.
    return writeFile(QDir(content.path()).absoluteFilePath(QStringLiteral("program.json")), text);
}

// A file that is already absent counts as removed, so calling this twice is fine.
bool DevService::removeProgram()
{
    const QString path = QDir(content.path()).absoluteFilePath(QStringLiteral("program.json"));
    return !QFile::exists(path) || QFile::remove(path);
}

// Refuses empty and absolute paths and any ".." segment, so "a/../b.png" fails while "a..b.png"
// passes. "clips/a.png" lands in media/clips/a.png under the content folder; missing folders are
// created and an existing file is replaced.
bool DevService::addMedia(const QString &relativePath, const QByteArray &bytes)
{
    if (relativePath.isEmpty() || QDir::isAbsolutePath(relativePath)
        || relativePath.split(QLatin1Char('/')).contains(QStringLiteral("..")))
        return false;
    const QString path
        = QDir(content.path()).absoluteFilePath(QStringLiteral("media/") + relativePath);
    return QDir().mkpath(QFileInfo(path).absolutePath()) && writeFile(path, bytes);
}

} // namespace krova::test
