// The built krova_player as its own process, as a service manager runs it:
// the readiness and watchdog notifications it sends, and the status it ends
// with when it is stopped, when its window is closed and when it cannot start.

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Both paths are fixed by macros at build time, not looked up when the test runs.
const QString playerPath = QStringLiteral(KROVA_PLAYER_PATH);
const QString closeWindowTool = QStringLiteral(KROVA_CLOSE_WINDOW_TOOL);

// A notification socket of the test's own, where the player's sd_notify lands.
class NotifySocket
{
public:
    // Any step that fails leaves `notifier` empty, which is what isBound() reports.
    explicit NotifySocket(const QString &path)
        : where(path)
    {
        // Non-blocking, so read() ends when the queue is empty instead of hanging. Close-on-exec
        // keeps the descriptor out of the player and the other tools started here.
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        // The name must leave room for a terminating zero, hence `>=`. The address was zeroed
        // above, so the copy needs no terminator of its own.
        if (fd < 0 || size_t(name.size()) >= sizeof address.sun_path)
            return;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return;
        notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(
            notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] { read(); });
    }
    ~NotifySocket()
    {
        // The notifier has to go before the descriptor is closed, or it would watch a number that
        // is no longer this socket.
        notifier.reset();
        if (fd >= 0)
            ::close(fd);
    }
    [[nodiscard]] bool isBound() const { return bool(notifier); }
    // Takes in what has arrived so far, one line per state.
    void read()
    {
        char buffer[4096];
        ssize_t got = 0;
        // Each recv() takes one datagram, and the loop ends when none is waiting. A datagram with
        // several lines, such as "READY=1\nSTATUS=x", becomes several entries.
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            received.append(QString::fromUtf8(buffer, got).trimmed().split(u'\n'));
    }
    [[nodiscard]] QString path() const { return where; }

    // Kept in order of arrival. Both the notifier and direct calls of read() add to it, and
    // nothing removes entries during a test.
    QStringList received;

private:
    QString where;
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
};

} // namespace

class TestPlayerProcess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QFile::exists(playerPath), qPrintable(playerPath));
        QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "needs an X display (xvfb-run)");
    }

    void init()
    {
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(work->isValid());
        socket = std::make_unique<NotifySocket>(work->filePath(QStringLiteral("notify")));
        QVERIFY(socket->isBound());
        player = std::make_unique<QProcess>();
        player->setProcessChannelMode(QProcess::MergedChannels);
        environment = QProcessEnvironment::systemEnvironment();
        // The test may itself run under a service manager. Its variables would send the player's
        // notifications elsewhere or set a watchdog the test did not ask for.
        for (const char *name : { "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID" })
            environment.remove(QString::fromLatin1(name));
        // Settings and data go to the temporary folder, so tests share no state with each other or
        // with the user's own player.
        environment.insert(
            QStringLiteral("XDG_CONFIG_HOME"), work->filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), work->filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("TMPDIR"), work->path());
    }

    void cleanup()
    {
        // A test that stopped at a failed check can leave the player running; it must be gone
        // before the next init() replaces the process object.
        if (player && player->state() != QProcess::NotRunning) {
            player->kill();
            player->waitForFinished(10'000);
        }
        // Standard error is merged into this output. Whatever a test has already read is not
        // printed again.
        if (QTest::currentTestFailed() && player)
            qWarning("player output:\n%s", player->readAll().constData());
    }

    void readyThenWatchdogThenStoppedInOrder()
    {
        environment.insert(QStringLiteral("NOTIFY_SOCKET"), socket->path());
        environment.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("2000000"));
        // What a run that died left: an orderly stop says that this one did not.
        const QString data = work->filePath(QStringLiteral("data/krova/krova_player"));
        QVERIFY(QDir().mkpath(data));
        QVERIFY(
            QFile::setPermissions(data, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QString record = data + QStringLiteral("/showing.json");
        {
            QFile file(record);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(R"({"item":"a","deaths":0})");
        }
        QVERIFY(QFile::setPermissions(record, QFile::ReadOwner | QFile::WriteOwner));
        start();
        QVERIFY2(waitForMessage(QStringLiteral("READY=1"), 1, 60'000),
            qPrintable(socket->received.join(u' ')));
        QCOMPARE(socket->received.first(), QStringLiteral("READY=1"));
        // A ping every second, each after a frame was drawn for it.
        QVERIFY2(waitForMessage(QStringLiteral("WATCHDOG=1"), 4, 30'000),
            qPrintable(socket->received.join(u' ')));

        player->terminate();
        QVERIFY(player->waitForFinished(30'000));
        QCOMPARE(player->exitStatus(), QProcess::NormalExit);
        QCOMPARE(player->exitCode(), 0);
        socket->read();
        QVERIFY2(socket->received.endsWith(QStringLiteral("STOPPING=1")),
            qPrintable(socket->received.join(u' ')));
        QVERIFY(!QFile::exists(record));
    }

    void closedWindowIsAFailure()
    {
        environment.insert(QStringLiteral("NOTIFY_SOCKET"), socket->path());
        start();
        QVERIFY(waitForMessage(QStringLiteral("READY=1"), 1, 60'000));
        QProcess close;
        // Finds the window by its title, so a changed title breaks this test.
        close.start(closeWindowTool, { QStringLiteral("krova player") });
        QVERIFY(close.waitForFinished(10'000));
        QCOMPARE(close.exitCode(), 0);
        QVERIFY(player->waitForFinished(30'000));
        QCOMPARE(player->exitStatus(), QProcess::NormalExit);
        // Tells a closed window from a requested stop, which ends with 0, and from a failed start,
        // which ends with 2.
        QCOMPARE(player->exitCode(), 3);
        // No watchdog was asked for: readiness and the stop, nothing else.
        socket->read();
        QCOMPARE(socket->received, (QStringList { "READY=1", "STOPPING=1" }));
    }

    // One player per data folder: a second one started beside a running
    // player (a technician in a terminal) says why in one line and ends at
    // once with a status of its own, and the first plays on.
    void secondPlayerOnTheSameDataFolderEnds()
    {
        environment.insert(QStringLiteral("NOTIFY_SOCKET"), socket->path());
        start();
        QVERIFY(waitForMessage(QStringLiteral("READY=1"), 1, 60'000));
        QProcess second;
        second.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment secondEnvironment = environment;
        secondEnvironment.remove(QStringLiteral("NOTIFY_SOCKET"));
        second.setProcessEnvironment(secondEnvironment);
        second.start(playerPath, {});
        QVERIFY(second.waitForStarted(10'000));
        const bool ended = second.waitForFinished(30'000);
        const QString output = QString::fromLocal8Bit(second.readAll());
        QVERIFY2(ended, qPrintable(output));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QVERIFY2(second.exitCode() == 4, qPrintable(output));
        QVERIFY2(
            output.contains(QStringLiteral("krova_player: another player")), qPrintable(output));
        QCOMPARE(output.trimmed().count(u'\n'), 0);

        QCOMPARE(player->state(), QProcess::Running);
        player->terminate();
        QVERIFY(player->waitForFinished(30'000));
        QCOMPARE(player->exitCode(), 0);
    }

    // What ran, said once at start; in a Wayland session whose compositor
    // cannot be reached, also that the window went through X instead.
    void saysWhatRan_data()
    {
        QTest::addColumn<QString>("waylandDisplay");
        QTest::addColumn<bool>("fallback");
        QTest::addRow("X11 session") << QString() << false;
        QTest::addRow("Wayland session without a compositor") << "wayland-nobody-here" << true;
    }
    void saysWhatRan()
    {
        QFETCH(QString, waylandDisplay);
        QFETCH(bool, fallback);
        // With the platform plugin and the Wayland display cleared, the row alone decides which
        // session the player believes it is in.
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        if (!waylandDisplay.isEmpty())
            environment.insert(QStringLiteral("WAYLAND_DISPLAY"), waylandDisplay);
        environment.insert(QStringLiteral("NOTIFY_SOCKET"), socket->path());
        start();
        QVERIFY(waitForMessage(QStringLiteral("READY=1"), 1, 60'000));
        QByteArray output;
        // The output comes in pieces and readAll() hands out each piece once, so they are gathered
        // until the awaited words are there.
        QTRY_VERIFY_WITH_TIMEOUT(
            (output += player->readAll()).contains("hardware decoding"), 30'000);
        QVERIFY2(output.contains("krova_player: windowing xcb, OpenGL "), output.constData());
        QVERIFY2(output.contains(" through GLX, hardware decoding "), output.constData());
        // The word must appear in the fallback row and must be absent from the plain X11 row.
        QCOMPARE(output.contains("XWayland"), fallback);
    }

    // Each fault made the way it happens: through the environment or the disk.
    void failedStartEndsTheProcess_data()
    {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("said");
        // A folder where the settings file should be.
        QTest::addRow("settings file unusable") << ""
                                                << ""
                                                << "cannot read the settings file";
        // A QML module the application needs is not installed.
        QTest::addRow("QML module missing") << "QT_QUICK_CONTROLS_STYLE"
                                            << "NoSuchStyle"
                                            << "application frame did not load";
        // The X server gives windows but Qt gets no OpenGL from it.
        QTest::addRow("no OpenGL context") << "QT_XCB_GL_INTEGRATION"
                                           << "none"
                                           << "the window cannot draw";
        // A platform without OpenGL: Qt Quick would draw in software, video not at all.
        QTest::addRow("software rendering") << "QT_QPA_PLATFORM"
                                            << "offscreen"
                                            << "draws without OpenGL";
    }
    void failedStartEndsTheProcess()
    {
        QFETCH(QString, variable);
        QFETCH(QString, value);
        QFETCH(QString, said);
        // An empty variable marks the fault on disk: a directory is made at the path where the
        // settings file belongs, below the XDG_CONFIG_HOME set in init().
        if (variable.isEmpty())
            QVERIFY(
                QDir().mkpath(work->filePath(QStringLiteral("config/krova/krova_player.conf"))));
        else
            environment.insert(variable, value);
        environment.insert(QStringLiteral("NOTIFY_SOCKET"), socket->path());
        start();
        QVERIFY(player->waitForFinished(60'000));
        const QString output = QString::fromLocal8Bit(player->readAll());
        QCOMPARE(player->exitStatus(), QProcess::NormalExit);
        QVERIFY2(player->exitCode() == 2, qPrintable(output));
        QVERIFY2(
            output.contains(QStringLiteral("krova_player: start-up failed: ")), qPrintable(output));
        QVERIFY2(output.contains(said), qPrintable(output));
        QVERIFY2(!socket->received.contains(QStringLiteral("READY=1")),
            qPrintable(socket->received.join(u' ')));
    }

private:
    // A failed check in here returns from this helper only, and the calling test goes on to its
    // own wait.
    void start()
    {
        player->setProcessEnvironment(environment);
        player->start(playerPath, {});
        QVERIFY(player->waitForStarted(10'000));
    }

    // Waits until `message` has arrived `count` times in total since the socket was made. The wait
    // also ends when the player does, so a crash is not waited out; the count is then checked
    // again to tell the two cases apart.
    bool waitForMessage(const QString &message, int count, int timeoutMs)
    {
        return QTest::qWaitFor(
                   [&] {
                       socket->read();
                       return socket->received.count(message) >= count
                           || player->state() == QProcess::NotRunning;
                   },
                   timeoutMs)
            && socket->received.count(message) >= count;
    }

    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<NotifySocket> socket;
    std::unique_ptr<QProcess> player;
    QProcessEnvironment environment;
};

// The test process opens no window itself and needs only an event loop; the display is for the
// player.
QTEST_GUILESS_MAIN(TestPlayerProcess)
#include "tst_player_process.moc"
