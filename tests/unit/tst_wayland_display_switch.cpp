/*
 * Starts a small Wayland compositor inside the test process and checks that sleep and wake on the
 * display switch reach it as output power requests. The test thread drives the switch and queues
 * commands for the compositor thread, waking that thread through a pipe. What clients ask for is
 * recorded under a mutex, and mode events go back to them. Because the two sides run at their own
 * pace, checks that depend on a message crossing over are retried until they hold. A test starts
 * its compositor before it connects a switch, since starting one also sets the environment that
 * names the socket.
 */
#include "display_switch.h"
#include "wayland_display_switch.h"
#include "wlr-output-power-management-unstable-v1-server-protocol.h"

#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>
#include <wayland-server.h>

using namespace krova;

namespace {

// A compositor of its own, on a thread of its own, that offers outputs and
// the output power manager and records every mode a client asks for. The
// test talks to it through commands run on its thread.
class FakeCompositor
{
public:
    // One offered output. Its address is the user data of the protocol objects made for it, so it
    // must not move. Once the thread runs, the mode and the list are touched only there;
    // powerObjects counts the control objects ever handed out and does not fall when one is
    // destroyed.
    struct Output
    {
        FakeCompositor *owner = nullptr;
        QString name;
        bool on = true;
        std::vector<wl_resource *> powers;
        int powerObjects = 0;
    };

    FakeCompositor(const QString &socket, const QStringList &outputNames, bool offerPower = true)
        : display(wl_display_create())
    {
        // The globals created below keep pointers to the elements. Without the reservation, adding
        // a second output could reallocate the vector and leave the first global with a dangling
        // pointer.
        outputs.reserve(outputNames.size());
        for (const QString &name : outputNames) {
            outputs.push_back({ this, name, true, {}, 0 });
            wl_global_create(display, &wl_output_interface, 4, &outputs.back(), &bindOutput);
        }
        if (offerPower)
            wl_global_create(
                display, &zwlr_output_power_manager_v1_interface, 1, this, &bindManager);
        // The pipe is only made once the socket could be added. If either step fails, no thread
        // starts, and the destructor has just the display to tear down.
        listening = wl_display_add_socket(display, socket.toUtf8().constData()) == 0
            && pipe(wakeFds) == 0;
        if (!listening)
            return;
        // Hooked into the loop before the thread starts, so commands are handled on the thread
        // that runs the display and never compete with request handlers.
        wakeSource = wl_event_loop_add_fd(
            wl_display_get_event_loop(display), wakeFds[0], WL_EVENT_READABLE, &runCommands, this);
        thread = std::thread([this] { wl_display_run(display); });
    }
    ~FakeCompositor()
    {
        // A thread exists only if the constructor got past its listening check, and the wake
        // source and pipe go with it.
        if (thread.joinable()) {
            // Ending the loop is a command like the others: the byte in the pipe wakes a loop that
            // may be blocked waiting for events. After the join nothing else uses the display, so
            // this thread can take it apart.
            run([this] { wl_display_terminate(display); });
            thread.join();
            wl_event_source_remove(wakeSource);
            ::close(wakeFds[0]);
            ::close(wakeFds[1]);
        }
        // Destroying the display does not destroy its clients, so they go first. That runs
        // powerGone for control objects still alive, which needs the outputs; as members, they
        // outlast this body.
        wl_display_destroy_clients(display);
        wl_display_destroy(display);
    }
    FakeCompositor(const FakeCompositor &) = delete;
    FakeCompositor &operator=(const FakeCompositor &) = delete;

    bool listening = false;

    // Every mode asked for, as "output on" or "output off", in order.
    QStringList requests()
    {
        // Returns a copy made under the lock, because askMode may be appending on the compositor
        // thread at the same moment.
        const std::lock_guard lock(mutex);
        return asked;
    }
    int powerObjects(int output)
    {
        int count = 0;
        // Counted on the compositor thread, after the commands queued earlier. The lambda may
        // write to a local by reference only because the call blocks until it has run.
        runAndWait([&] { count = outputs[output].powerObjects; });
        return count;
    }
    // Another client, or the compositor's own idle handling, switched it.
    void setMode(int output, bool on)
    {
        // Returns before the mode has changed. A test that needs the client to know of it has to
        // wait for the switch to report the new state.
        run([this, output, on] { changeMode(outputs[output], on); });
    }
    // Another client took the output over.
    void takeOver(int output)
    {
        run([this, output] {
            // The objects stay in the list: the client is expected to destroy them when told of
            // the failure, and powerGone then removes them.
            for (wl_resource *power : outputs[output].powers)
                zwlr_output_power_v1_send_failed(power);
        });
    }

private:
    // Queues a command for the compositor thread and returns at once. The command is in the list
    // before its byte is in the pipe, so a wake-up cannot come too early and miss it.
    void run(std::function<void()> command)
    {
        {
            const std::lock_guard lock(mutex);
            commands.push_back(std::move(command));
        }
        [[maybe_unused]] const auto written = ::write(wakeFds[1], "x", 1);
    }
    // Must not be called on the compositor thread, which would then wait for a command that only
    // it can run.
    void runAndWait(const std::function<void()> &command)
    {
        // Shared with the command, because the waiting thread can wake and leave this function
        // while set_value is still finishing on the other one.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        run([command, done] {
            command();
            done->set_value();
        });
        finished.wait();
    }

    static int runCommands(int fd, std::uint32_t, void *data)
    {
        auto *self = static_cast<FakeCompositor *>(data);
        char buffer[64];
        // One read may take the bytes of several commands, as the swap below takes the whole list.
        // With more than 64 bytes waiting, the rest merely cause another call, which may find the
        // list empty.
        [[maybe_unused]] const auto read = ::read(fd, buffer, sizeof buffer);
        std::vector<std::function<void()>> pending;
        {
            const std::lock_guard lock(self->mutex);
            pending.swap(self->commands);
        }
        // Run without the lock, so the test thread can queue more meanwhile. A command added after
        // the swap writes its own byte later and gets a call of its own.
        for (auto &command : pending)
            command();
        wl_display_flush_clients(self->display);
        return 0;
    }

    // Tells the holders of a control object for the output about the mode, including the one that
    // asked. Only askMode records a request, so a change made through setMode does not appear in
    // requests().
    static void changeMode(Output &output, bool on)
    {
        output.on = on;
        for (wl_resource *power : output.powers)
            zwlr_output_power_v1_send_mode(
                power, on ? ZWLR_OUTPUT_POWER_V1_MODE_ON : ZWLR_OUTPUT_POWER_V1_MODE_OFF);
    }

    static void bindOutput(wl_client *client, void *data, std::uint32_t version, std::uint32_t id)
    {
        auto *output = static_cast<Output *>(data);
        wl_resource *resource = wl_resource_create(client, &wl_output_interface, int(version), id);
        // The table of request handlers must outlive the resource, hence static. It covers
        // release, the one request wl_output has.
        static const struct wl_output_interface requests
        {
            [](wl_client *, wl_resource *self) { wl_resource_destroy(self); }
        };
        wl_resource_set_implementation(resource, &requests, output, nullptr);
        // A client that bound an older version does not know this event and must not be sent it.
        // With version 4, the one offered, it learns the name by which a switch can tell outputs
        // apart.
        if (version >= WL_OUTPUT_NAME_SINCE_VERSION)
            wl_output_send_name(resource, output->name.toUtf8().constData());
        if (version >= WL_OUTPUT_DONE_SINCE_VERSION)
            wl_output_send_done(resource);
    }

    // Destroying the manager leaves the control objects it gave out alive; they are resources of
    // their own.
    static void bindManager(wl_client *client, void *data, std::uint32_t, std::uint32_t id)
    {
        wl_resource *resource
            = wl_resource_create(client, &zwlr_output_power_manager_v1_interface, 1, id);
        static const struct zwlr_output_power_manager_v1_interface requests
        {
            &getOutputPower, [](wl_client *, wl_resource *self) { wl_resource_destroy(self); },
        };
        wl_resource_set_implementation(resource, &requests, data, nullptr);
    }

    static void getOutputPower(
        wl_client *client, wl_resource *, std::uint32_t id, wl_resource *outputResource)
    {
        // The output was stored as user data in bindOutput, which is how the client's wl_output
        // leads back to our record.
        auto *output = static_cast<Output *>(wl_resource_get_user_data(outputResource));
        wl_resource *power = wl_resource_create(client, &zwlr_output_power_v1_interface, 1, id);
        static const struct zwlr_output_power_v1_interface requests
        {
            &askMode, [](wl_client *, wl_resource *self) { wl_resource_destroy(self); },
        };
        // powerGone is the resource's destructor, so it runs both when the client destroys the
        // object and when the client disconnects.
        wl_resource_set_implementation(power, &requests, output, &powerGone);
        output->powers.push_back(power);
        ++output->powerObjects;
        // The current mode is sent straight away, so a client that connects while the output is
        // off learns of it without asking.
        zwlr_output_power_v1_send_mode(
            power, output->on ? ZWLR_OUTPUT_POWER_V1_MODE_ON : ZWLR_OUTPUT_POWER_V1_MODE_OFF);
    }

    // Records the request even if the output is already in that mode, so a needless request from
    // the switch shows up in the test.
    static void askMode(wl_client *, wl_resource *power, std::uint32_t mode)
    {
        auto *output = static_cast<Output *>(wl_resource_get_user_data(power));
        const bool on = mode == ZWLR_OUTPUT_POWER_V1_MODE_ON;
        {
            // The lock is for the recorded list, which the test thread reads. It is released
            // before the mode changes, as that state belongs to this thread.
            const std::lock_guard lock(output->owner->mutex);
            output->owner->asked.append(output->name + (on ? " on" : " off"));
        }
        changeMode(*output, on);
    }

    static void powerGone(wl_resource *power)
    {
        auto *output = static_cast<Output *>(wl_resource_get_user_data(power));
        // Without this, the next changeMode or takeOver would send an event to a freed resource.
        std::erase(output->powers, power);
    }

    wl_display *display;
    std::vector<Output> outputs;
    int wakeFds[2] = { -1, -1 };
    wl_event_source *wakeSource = nullptr;
    std::thread thread;
    // Guards commands and asked, the two lists that both threads use while the loop runs.
    std::mutex mutex;
    std::vector<std::function<void()>> commands;
    QStringList asked;
};

} // namespace

class TestWaylandDisplaySwitch : public QObject
{
    Q_OBJECT

    QTemporaryDir runtime;
    // Counts up so that a compositor never meets the socket or lock file of an earlier one.
    int sockets = 0;
    QString socket;

    // A fresh socket name per test, in a runtime folder of the test's own.
    std::unique_ptr<FakeCompositor> compositor(const QStringList &outputs, bool offerPower = true)
    {
        socket = QStringLiteral("krova-test-%1").arg(++sockets);
        // libwayland clients take the socket name from this variable when given none, so it has to
        // be set before the switch connects.
        qputenv("WAYLAND_DISPLAY", socket.toUtf8());
        auto fake = std::make_unique<FakeCompositor>(socket, outputs, offerPower);
        // Null when the socket or pipe could not be made; each test checks this before going on.
        return fake->listening ? std::move(fake) : nullptr;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(runtime.isValid());
        // The runtime folder is meant to be open to its owner alone.
        QFile::setPermissions(
            runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Needed before the first compositor starts: both the server and its clients look for a
        // socket name without a path in this folder.
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    }

    void switchesTheWindowsOutputOnly()
    {
        // Declared before the switch, so the switch is destroyed, and disconnects, while the
        // compositor still runs.
        auto fake = compositor({ "HDMI-A-1", "DP-1" });
        QVERIFY(fake);
        auto display = WaylandDisplaySwitch::connect([] { return QStringLiteral("DP-1"); });
        QVERIFY(display);
        QCOMPARE(display->windowOutputOn(), std::optional<bool>(true));

        // On already: no request. Had there been one, it would come first.
        display->wake();
        display->sleep();
        QTRY_COMPARE(fake->requests(), QStringList { "DP-1 off" });
        QTRY_COMPARE(display->windowOutputOn(), std::optional<bool>(false));
        // Two wakes give one request, and the sleep that follows still goes out.
        display->wake();
        display->wake();
        display->sleep();
        QTRY_COMPARE(fake->requests(), (QStringList { "DP-1 off", "DP-1 on", "DP-1 off" }));
    }

    // The session's switch, with the window's screen named as Qt names the
    // offscreen one: the only output is switched, whatever its name.
    void sessionSwitchTakesTheOnlyOutput()
    {
        auto fake = compositor({ "HEADLESS-1" });
        QVERIFY(fake);
        auto display = makeDisplaySwitch();
        // makeDisplaySwitch chooses the kind of switch, so this makes sure that the Wayland one is
        // under test.
        QVERIFY(dynamic_cast<WaylandDisplaySwitch *>(display.get()));
        // There is no wait between the two calls: both requests must arrive, in order, even if the
        // mode event for the first is not in yet.
        display->sleep();
        display->wake();
        QTRY_COMPARE(fake->requests(), (QStringList { "HEADLESS-1 off", "HEADLESS-1 on" }));
    }

    // The compositor offers the output but not the power manager, and connecting gives null rather
    // than a switch that cannot work.
    void withoutPowerManagerThereIsNoSwitch()
    {
        auto fake = compositor({ "HEADLESS-1" }, false);
        QVERIFY(fake);
        QVERIFY(!WaylandDisplaySwitch::connect({}));
    }

    // A player that restarted in the night finds its output off: the first
    // wake switches it on, as does a wake after somebody else switched it off.
    void wakeSwitchesOnWhatItFindsOff()
    {
        auto fake = compositor({ "HEADLESS-1" });
        QVERIFY(fake);
        fake->setMode(0, false);
        auto display = WaylandDisplaySwitch::connect({});
        QVERIFY(display);
        QCOMPARE(display->windowOutputOn(), std::optional<bool>(false));
        display->wake();
        QTRY_COMPARE(fake->requests(), QStringList { "HEADLESS-1 on" });
        QTRY_COMPARE(display->windowOutputOn(), std::optional<bool>(true));
        fake->setMode(0, false);
        // This wait matters: a wake made while the switch still takes the output for on would ask
        // for nothing.
        QTRY_COMPARE(display->windowOutputOn(), std::optional<bool>(false));
        display->wake();
        QTRY_COMPARE(fake->requests(), (QStringList { "HEADLESS-1 on", "HEADLESS-1 on" }));
    }

    void outputTakenOverIsAskedForAgain()
    {
        auto fake = compositor({ "HEADLESS-1" });
        QVERIFY(fake);
        auto display = WaylandDisplaySwitch::connect({});
        QVERIFY(display);
        QCOMPARE(fake->powerObjects(0), 1);
        fake->takeOver(0);
        QTRY_VERIFY(!display->windowOutputOn().has_value());
        display->sleep();
        QTRY_COMPARE(fake->requests(), QStringList { "HEADLESS-1 off" });
        // The count never falls, so 2 means the sleep got a new control object instead of using
        // the failed one.
        QCOMPARE(fake->powerObjects(0), 2);
    }

    void compositorGoneLeavesASwitchThatDoesNothing()
    {
        auto fake = compositor({ "HEADLESS-1" });
        QVERIFY(fake);
        auto display = WaylandDisplaySwitch::connect({});
        QVERIFY(display);
        fake.reset();
        QTRY_VERIFY(!display->windowOutputOn().has_value());
        // Nothing is left to compare; the test passes if both calls return normally with the
        // connection gone.
        display->sleep();
        display->wake();
    }
};

// The application object is built before initTestCase runs, so the variables set in this class
// come too late to affect the platform Qt itself uses.
QTEST_MAIN(TestWaylandDisplaySwitch)
#include "tst_wayland_display_switch.moc"
