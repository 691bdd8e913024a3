// krova_dev_service: a local HTTPS screen service for demos and tests.
// Single-threaded: everything runs on the Qt event loop.

#include "content_store.h"
#include "control_api.h"
#include "event_log.h"
#include "http_server.h"
#include "request_log.h"
#include "request_router.h"
#include "screen_api.h"
#include "script_book.h"
#include "service_state.h"
#include "tls_setup.h"

#include <QCommandLineParser>
#include <QDir>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using namespace krova::devsvc;

namespace {

// Returns the exit code 1, so main can report and leave in one statement.
int fail(const QString &message)
{
    std::fprintf(stderr, "krova_dev_service: %s\n", qPrintable(message));
    return 1;
}

void printLine(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    // stdout to a pipe is fully buffered, and a parent process waiting for the line would not get
    // it before exit without this flush.
    std::fflush(stdout);
}

// Lets a parent that dies without cleaning up take the service with it:
// its end of our stdin closes.
void quitOnStdinEof(QCoreApplication &app)
{
    auto *notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier] {
        char discard[4096];
        // Reading discards the input, which would otherwise keep the notifier firing. A count of 0
        // is end of file; EINTR and EAGAIN leave the notifier on for another try.
        const ssize_t count = ::read(STDIN_FILENO, discard, sizeof discard);
        if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) {
            // A closed pipe stays readable, so the notifier would go on firing until the loop has
            // ended.
            notifier->setEnabled(false);
            QCoreApplication::quit();
        }
    });
}

} // namespace

// Start-up goes from the TLS files through options, state and content to the listening socket. A
// check that fails on the way prints a message to stderr and returns 1 before the event loop
// starts.
int main(int argc, char *argv[])
{
    // Keys, tokens and logs are the owner's alone; certificates are opened up
    // explicitly where they are written.
    ::umask(077);
    // Images are drawn off screen; a platform inherited from a GUI test would
    // tie the service to that test's display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The platform plugin is chosen in this constructor, so the environment must be set before it.
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("krova_dev_service"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local HTTPS screen service for development"));
    parser.addHelpOption();
    const QCommandLineOption tlsOption(QStringLiteral("tls-dir"),
        QStringLiteral("Development CA and server certificate."), QStringLiteral("dir"));
    const QCommandLineOption dataOption(QStringLiteral("data"),
        QStringLiteral("State: tokens, pairing code, logs."), QStringLiteral("dir"));
    const QCommandLineOption contentOption(QStringLiteral("content"),
        QStringLiteral("program.json and media/."), QStringLiteral("dir"));
    const QCommandLineOption portOption(QStringLiteral("port"),
        QStringLiteral("Port on 127.0.0.1; 0 picks a free one."), QStringLiteral("port"),
        QStringLiteral("8443"));
    const QCommandLineOption initOption(
        QStringLiteral("init-tls-only"), QStringLiteral("Create the TLS files and exit."));
    const QCommandLineOption quietOption(
        QStringLiteral("quiet"), QStringLiteral("Do not log requests to stderr."));
    const QCommandLineOption stdinOption(
        QStringLiteral("exit-on-stdin-eof"), QStringLiteral("Exit when standard input closes."));
    parser.addOptions(
        { tlsOption, dataOption, contentOption, portOption, initOption, quietOption, stdinOption });
    // Prints and exits by itself for --help and for unknown options.
    parser.process(app);

    if (!parser.isSet(tlsOption))
        return fail(QStringLiteral("--tls-dir is required"));
    TlsSetup tls(parser.value(tlsOption));
    if (!tls.ensureFiles())
        return fail(tls.errorString());
    // Placed before the check of --data and --content, so --init-tls-only works with --tls-dir
    // alone.
    if (parser.isSet(initOption))
        return 0;

    if (!parser.isSet(dataOption) || !parser.isSet(contentOption))
        return fail(QStringLiteral("--data and --content are required"));
    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    // toUInt clears portOk for text and negative numbers. The upper bound protects the cast to
    // quint16 below, where 65536 would turn into 0 and pick a free port instead.
    if (!portOk || port > 65535)
        return fail(QStringLiteral("--port must be a number from 0 to 65535"));

    QSslConfiguration tlsConfiguration;
    if (!tls.loadServerConfiguration(&tlsConfiguration))
        return fail(tls.errorString());

    const QDir dataDir(parser.value(dataOption));
    if (!QDir().mkpath(dataDir.path()))
        return fail(QStringLiteral("cannot create %1").arg(dataDir.path()));
    // The order of declarations from here on matters: the screen API and the router keep
    // references to objects above them, and the server's handler captures the router. Locals are
    // destroyed in reverse, so the server goes first.
    ServiceState state(dataDir.path());
    QString error;
    if (!state.load(&error))
        return fail(error);
    ContentStore content(parser.value(contentOption), state);
    if (!content.ensureFolders())
        return fail(QStringLiteral("cannot create %1/media").arg(parser.value(contentOption)));

    EventLog plays(dataDir.absoluteFilePath(QStringLiteral("plays.jsonl")));
    EventLog heartbeats(dataDir.absoluteFilePath(QStringLiteral("heartbeats.jsonl")));
    RequestLog requests;
    ScriptBook scripts;
    ScreenApi screenApi(state, content, plays, heartbeats);
    ControlApi controlApi(state, scripts, requests, plays, heartbeats);
    RequestRouter router(requests, scripts, controlApi, screenApi, parser.isSet(quietOption));

    HttpServer server(
        tlsConfiguration, [&router](const HttpRequest &request) { return router.handle(request); });
    if (!server.listen(QHostAddress::LocalHost, quint16(port)))
        return fail(QStringLiteral("cannot listen on 127.0.0.1:%1: %2")
                        .arg(port)
                        .arg(server.errorString()));

    // Reports later changes; the code valid at start is printed below.
    QObject::connect(&state, &ServiceState::pairingCodeChanged, &app,
        [](const QString &code) { printLine(QStringLiteral("pairing code: %1").arg(code)); });
    if (parser.isSet(stdinOption))
        quitOnStdinEof(app);

    // With --port 0 the real number is known only after listen, hence serverPort() and not port.
    printLine(QStringLiteral("listening on https://localhost:%1").arg(server.serverPort()));
    printLine(QStringLiteral("pairing code: %1").arg(state.pairingCode()));
    // Connections are accepted by the event loop, so both lines above are out before the first
    // request is answered.
    return app.exec();
}
