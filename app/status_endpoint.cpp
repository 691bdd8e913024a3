/*
 * Turns environment settings into a running status server, or into one line on the output that
 * says why there is none. Settings are read first, and they pull in the secret file and, beyond
 * loopback, a TLS identity. The server then gets callbacks that render the pages from the status
 * model and the window. The first step that fails ends the start, and its reason travels up
 * through the shared problem string.
 */
#include "status_endpoint.h"

#include "composition_root.h"
#include "player_status.h"
#include "status_model.h"

#include <QFile>
#include <QPointer>
#include <QQuickWindow>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krova {

namespace {

// Checked before trimming, so surrounding white space counts: 4096 bytes pass, 4097 do not.
constexpr qsizetype maxSecretFileBytes = 4096;

} // namespace

// Returns the trimmed single line of the file. On failure it writes through `problem` without a
// check, so the pointer must not be null.
std::optional<QByteArray> readSecretFile(const QString &path, QString *problem)
{
    const QByteArray name = QFile::encodeName(path);
    // A symbolic link as the last path component makes the open fail, and O_NONBLOCK keeps a FIFO
    // without a writer from hanging the start.
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *problem = QStringLiteral("the secret file cannot be opened (%1)")
                       .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return std::nullopt;
    }
    struct stat info
    {
    };
    QByteArray content;
    // The checks ask the open descriptor, not the path, so they hold for the very file read below
    // even if the name is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *problem = QStringLiteral("the secret file is not a regular file");
    } else if (info.st_uid != ::geteuid()) {
        *problem = QStringLiteral("the secret file belongs to another user");
    } else if ((info.st_mode & 077) != 0) {
        *problem = QStringLiteral("the secret file may be read by others (chmod 600 it)");
    } else if (info.st_size > maxSecretFileBytes) {
        *problem = QStringLiteral("the secret file is too large");
    } else {
        content.resize(qsizetype(info.st_size));
        qsizetype got = 0;
        // One read may deliver less than asked for, and a signal may interrupt it, hence the loop.
        while (got < content.size()) {
            const ssize_t n = ::read(fd, content.data() + got, size_t(content.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
        // If the file shrank after fstat, the unread tail of the buffer was never filled and must
        // go.
        content.truncate(got);
        // Drops the usual newline at the end; a line break still left after this lies between two
        // lines and is refused.
        content = content.trimmed();
        if (content.size() < StatusEndpointSettings::minSecretLength) {
            *problem = QStringLiteral("the secret in the secret file is shorter than %1 characters")
                           .arg(StatusEndpointSettings::minSecretLength);
            content.clear();
        } else if (content.contains('\n') || content.contains('\r')) {
            *problem = QStringLiteral("the secret file holds more than one line");
            content.clear();
        }
    }
    ::close(fd);
    // Empty content stands for every refusal above.
    if (content.isEmpty())
        return std::nullopt;
    return content;
}

// No result with `problem` untouched means switched off; no result with a text means a bad
// setting.
std::optional<StatusServerSettings> StatusEndpointSettings::fromEnvironment(
    const std::function<QString(const char *)> &variable, const QString &dataFolder,
    QString *problem)
{
    StatusServerSettings settings;
    const QString port = variable("KROVA_STATUS_PORT").trimmed();
    if (port.isEmpty()) {
        settings.port = defaultPort;
    } else if (port == QLatin1String("off") || port == QLatin1String("0")) {
        return std::nullopt;
    } else {
        bool ok = false;
        const uint number = port.toUInt(&ok);
        // The range check comes before the cast to 16 bits, which would turn 65616 into port 80.
        if (!ok || number > 65535) {
            *problem = QStringLiteral("KROVA_STATUS_PORT is not a port: %1").arg(port.left(32));
            return std::nullopt;
        }
        settings.port = quint16(number);
    }
    const QString address = variable("KROVA_STATUS_ADDRESS").trimmed();
    // The condition also stores the parsed address; an empty variable keeps the one the settings
    // start with.
    if (!address.isEmpty() && !settings.address.setAddress(address)) {
        *problem
            = QStringLiteral("KROVA_STATUS_ADDRESS is not an IP address: %1").arg(address.left(64));
        return std::nullopt;
    }
    const QString secretFile = variable("KROVA_STATUS_SECRET_FILE").trimmed();
    const bool loopback = settings.address.isLoopback();
    if (secretFile.isEmpty()) {
        // Only loopback may go without a secret.
        if (!loopback) {
            *problem = QStringLiteral(
                "listening on %1 needs KROVA_STATUS_SECRET_FILE, an owner-only file with the "
                "secret")
                           .arg(settings.address.toString());
            return std::nullopt;
        }
        return settings;
    }
    const auto secret = readSecretFile(secretFile, problem);
    if (!secret)
        return std::nullopt;
    settings.secret = *secret;
    // Beyond this machine nothing goes in the clear, the secret least of all.
    if (!loopback) {
        auto identity = TlsIdentity::loadOrMake(dataFolder, problem);
        if (!identity)
            return std::nullopt;
        settings.tls = std::move(identity);
    }
    return settings;
}

std::unique_ptr<StatusServer> startStatusEndpoint(
    CompositionRoot &root, QQuickWindow *window, std::ostream &out)
{
    QString problem;
    auto settings = StatusEndpointSettings::fromEnvironment(
        [](const char *name) { return qEnvironmentVariable(name); },
        CompositionRoot::defaultDataDirectory(), &problem);
    if (!settings) {
        // An endpoint switched off on purpose stays silent.
        if (!problem.isEmpty())
            out << "krova_player: status endpoint not started: " << problem.toStdString()
                << std::endl;
        return nullptr;
    }
    // Read now, because the settings are moved into the server below.
    const bool tls = settings->tls.has_value();
    const QString fingerprint = tls ? settings->tls->fingerprint() : QString();
    const QString address = settings->address.toString();
    const QPointer<StatusModel> model(&root.statusModel());
    const QString cacheFolder = root.mediaDirectory();
    const QPointer<QQuickWindow> shown(window);
    StatusPages pages;
    pages.status = [model, cacheFolder]() -> StatusPages::Render {
        if (!model)
            return {};
        // The returned function carries its own snapshot and path, so it no longer needs the model
        // when it runs.
        return [status = model->snapshot(), cacheFolder] {
            return statusJson(status, readSystemFigures(cacheFolder));
        };
    };
    pages.metrics = [model, cacheFolder]() -> StatusPages::Render {
        if (!model)
            return {};
        return [status = model->snapshot(), cacheFolder] {
            return statusMetrics(status, readSystemFigures(cacheFolder));
        };
    };
    // A null image once the window is gone.
    pages.screenshot = [shown] { return shown ? shown->grabWindow() : QImage(); };
    auto server = std::make_unique<StatusServer>(std::move(*settings), std::move(pages));
    if (!server->start(&problem)) {
        out << "krova_player: status endpoint not started: " << problem.toStdString() << std::endl;
        return nullptr;
    }
    // An IPv6 address needs brackets before a port: ::1 becomes [::1].
    const QString host = address.contains(':') ? '[' + address + ']' : address;
    out << "krova_player: status at " << (tls ? "https://" : "http://") << host.toStdString() << ':'
        << server->port() << "/status";
    if (tls)
        out << ", certificate SHA-256 " << fingerprint.toStdString();
    out << std::endl;
    return server;
}

} // namespace krova
