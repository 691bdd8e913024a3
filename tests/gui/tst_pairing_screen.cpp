/*
 * Drives the real pairing view, loaded from QML into its own window, against a running DevService.
 * Keystrokes and clicks enter through the window, the screen sends the code through KrovaApi and
 * HttpClient, and the outcome is read back from the error line, the busy state, the request log or
 * a count of callbacks. A test scripts the service's answers before it submits a code; without a
 * script the service decides by itself. The service and the QML engine last for the whole run,
 * while the store's contents, the client, the API and the screen are renewed for each test.
 */
#include "api.h"
#include "http_client.h"
#include "support/api_test_access.h"
#include "support/dev_service.h"
#include "support/fake_store.h"
#include "support/gui_toolkit.h"
#include "ui/pairing_screen.h"

#include <QDir>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QTest>
#include <functional>
#include <memory>
#include <stdexcept>

using namespace krova;
using krova::test::DevService;
using krova::test::FakeStore;
using Json = nlohmann::ordered_json;

namespace {

// Shared by the scripted rules and the request count, so both are about the same call.
const char *const pairPath = "/api/screens/pair";

// Builds a rule for one request only. Two rules scripted in a row therefore answer two attempts in
// turn, which the tests with two failures depend on.
Json answer(int status, const std::string &body, int delayMs = 0)
{
    Json rule = { { "path", pairPath }, { "status", status }, { "body", body },
        { "headers", { { "Content-Type", "application/json" } } }, { "times", 1 } };
    // Left out at 0. Tests that look at the busy state ask for a delay so that the answer cannot
    // overtake their checks.
    if (delayMs > 0)
        rule["delayMs"] = delayMs;
    return rule;
}

// Puts the text in the member `error` of a JSON object. Going through dump() keeps the body valid
// JSON when the text holds quotes or backslashes.
Json failure(const std::string &error, int delayMs = 0)
{
    return answer(404, Json { { "error", error } }.dump(), delayMs);
}

// The real pairing view in a window of its own, set up as the root sets it up.
class Shown
{
public:
    Shown(QQmlEngine &engine, KrovaApi *api, QSize size = { 1280, 720 })
    {
        window.resize(size);
        QQmlComponent component(
            &engine, QUrl(QStringLiteral("qrc:/qt/qml/Krova/qml/PairingScreenView.qml")));
        // beginCreate() stops short of completion, so the API, the parent and the size are in
        // place before the view's completion handlers run at completeCreate().
        QObject *object = component.beginCreate(engine.rootContext());
        screen = qobject_cast<PairingScreen *>(object);
        // Null both when the component did not load and when its root is of another type. The
        // object is deleted here because `screen` does not hold it, and callers must then check
        // `screen` before they use the helpers.
        if (!screen) {
            qWarning() << component.errorString();
            delete object;
            return;
        }
        // Keeps the QML engine's garbage collector from deleting the screen; the destructor below
        // does that.
        QQmlEngine::setObjectOwnership(screen, QQmlEngine::CppOwnership);
        // The count goes up before onPaired runs, so a callback that throws is still counted.
        // onPaired is looked up at the time of the call and can be set after construction.
        screen->setUp(api, [this] {
            ++pairedCalls;
            if (onPaired)
                onPaired();
        });
        screen->setParentItem(window.contentItem());
        screen->setSize(size);
        component.completeCreate();
    }
    // Runs before the members are destroyed, so the screen goes while its window still exists.
    // Deleting null after a failed load does nothing.
    ~Shown() { delete screen.data(); }
    // The callback given to the screen captures `this`, and a copy would delete the same screen a
    // second time.
    Shown(const Shown &) = delete;
    Shown &operator=(const Shown &) = delete;

    bool show()
    {
        window.show();
        return QTest::qWaitForWindowExposed(&window);
    }
    [[nodiscard]] QQuickItem *field() const { return screen ? screen->codeField() : nullptr; }
    // Finds a part of the view by its objectName, at any depth; null when there is no such item or
    // no screen.
    [[nodiscard]] QQuickItem *item(const char *name) const
    {
        return screen ? screen->findChild<QQuickItem *>(QString::fromLatin1(name)) : nullptr;
    }
    // Reads the field without a null check, as cursor() does, so it needs a screen that has
    // loaded.
    [[nodiscard]] QString fieldText() const { return field()->property("text").toString(); }
    [[nodiscard]] int cursor() const { return field()->property("cursorPosition").toInt(); }
    // Sends one key click per character. toLatin1() limits the text to Latin-1: anything outside
    // it would become a zero character.
    void type(const QString &text)
    {
        for (const QChar c : text)
            QTest::keyClick(&window, c.toLatin1());
    }
    void press(Qt::Key key, int times = 1)
    {
        for (int i = 0; i < times; ++i)
            QTest::keyClick(&window, key);
    }
    // Clicks the button's centre through the window instead of calling the screen, so a disabled
    // button really gets the chance to refuse.
    void clickButton()
    {
        QQuickItem *button = item("pairButton");
        QTest::mouseClick(&window, Qt::LeftButton, {},
            button->mapToScene({ button->width() / 2, button->height() / 2 }).toPoint());
    }
    // isVisible() takes the parents into account, so a line inside a hidden parent counts as not
    // shown.
    [[nodiscard]] bool errorLineShown() const { return item("errorLine")->isVisible(); }

    QQuickWindow window;
    // Turns null if something else destroys the screen, which keeps the destructor from deleting
    // it twice.
    QPointer<PairingScreen> screen;
    int pairedCalls = 0;
    std::function<void()> onPaired;
};

} // namespace

// Members are destroyed in reverse order of declaration: the screen before the API it points to,
// the API before its client and store.
class TestPairingScreen : public QObject
{
    Q_OBJECT

    std::unique_ptr<DevService> service;
    std::unique_ptr<QQmlEngine> engine;
    FakeStore store;
    std::unique_ptr<HttpClient> http;
    std::unique_ptr<KrovaApi> api;
    std::unique_ptr<Shown> shown;

    // Shows a fresh screen with the field focused.
    bool showScreen(QSize size = { 1280, 720 })
    {
        shown = std::make_unique<Shown>(*engine, api.get(), size);
        if (!shown->screen || !shown->show())
            return false;
        // The field receives the keyboard only after the first frame, so keys typed before this
        // wait ends could miss it.
        return QTest::qWaitFor([this] { return shown->field()->hasActiveFocus(); });
    }
    // Counts the pairing calls the service has logged since init() cleared its log, whatever their
    // answers were.
    int pairRequests()
    {
        int count = 0;
        for (const Json &request : service->requests())
            count += request["path"] == pairPath ? 1 : 0;
        return count;
    }
    [[nodiscard]] bool answersHandled() const { return KrovaApiTestAccess::answersHandled(*api); }

private slots:
    // Failing here ends the run without any test, since none can do without the service and the
    // engine.
    void initTestCase()
    {
        service = std::make_unique<DevService>();
        QVERIFY2(service->start(), qPrintable(service->errorString()));
        engine = std::make_unique<QQmlEngine>();
        // Lets the engine find the view's own QML module in the resources.
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    }

    void init()
    {
        // Starts the service again if it ended during an earlier test. The trust settings below
        // are built after this, from the origin and CA file of the service now running.
        QVERIFY(service->isRunning() || service->start());
        // A rule left unused by one test would otherwise answer a request of the next.
        QVERIFY(service->clearScripts());
        QVERIFY(service->clearRequests());
        store.values.clear();
        const TrustConfig trust(service->origin(), QSslCertificate::fromPath(service->caFile()));
        // The old API was built on the old client, so it goes before the assignment below destroys
        // that client.
        api.reset();
        http = std::make_unique<HttpClient>(trust.tls());
        api = std::make_unique<KrovaApi>(&store, trust, *http);
    }

    // The screen holds a plain pointer to the API and so has to go first.
    void cleanup()
    {
        shown.reset();
        api.reset();
    }

    void startsEmptyIdleAndFocused()
    {
        QVERIFY(showScreen());
        QCOMPARE(shown->screen->code(), QString());
        QVERIFY(!shown->screen->busy());
        QVERIFY(!shown->errorLineShown());
        QCOMPARE(
            shown->item("pairButton")->property("text").toString(), QString("Pair this screen"));
        QVERIFY(shown->item("pairButton")->isEnabled());
        // Compared as a whole value, so a further hint on the field would also fail here.
        QCOMPARE(shown->field()->property("inputMethodHints").toInt(), int(Qt::ImhUppercaseOnly));
    }

    void focusComesBackAfterTheFirstFrameOnly()
    {
        shown = std::make_unique<Shown>(*engine, api.get());
        QVERIFY(shown->screen);
        // Something else takes the keyboard before anything is drawn.
        QQuickItem other(shown->window.contentItem());
        other.forceActiveFocus();
        QVERIFY(!shown->field()->hasActiveFocus());
        QVERIFY(shown->show());
        QTRY_VERIFY(shown->field()->hasActiveFocus());

        // Once only: later frames leave the focus where it is. The screen hears
        // of a frame through a queued call; this one, queued after it for the
        // same frame, runs once the screen's has run.
        other.forceActiveFocus();
        QObject receiver;
        int framesHandled = 0;
        // The window lives on until cleanup(). Tying the connection to `receiver` ends it with
        // this function, before the counter it writes to is out of scope for a later event.
        connect(
            &shown->window, &QQuickWindow::frameSwapped, &receiver,
            [&framesHandled] { ++framesHandled; }, Qt::QueuedConnection);
        // Asks for a frame, since an unchanged window need not draw another.
        shown->window.update();
        QTRY_VERIFY(framesHandled > 0);
        QVERIFY(!shown->field()->hasActiveFocus());
    }

    // `left` is how many times the cursor moves left between the two pieces of text; `cursor` is
    // where it must stand after the second.
    void typingComesOutUpperCase_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<int>("left");
        QTest::addColumn<QString>("then");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("cursor");
        QTest::addRow("at the end") << "ab12" << 0 << ""
                                    << "AB12" << 4;
        // "ab" leaves the cursor at 2, one step left puts it at 1, and "c" goes in there: "ACB"
        // with the cursor at 2, not thrown to the end by the change of case.
        QTest::addRow("in the middle") << "ab" << 1 << "c"
                                       << "ACB" << 2;
        QTest::addRow("at the start") << "ab" << 2 << "x"
                                      << "XAB" << 1;
        // The sharp s becomes "SS" in upper case. Typed at 1 in "AE" it gives "ASSE", and the
        // cursor moves by two, to 3.
        QTest::addRow("a letter that grows") << "ae" << 1 << QString(QChar(0xdf)) << "ASSE" << 3;
    }
    void typingComesOutUpperCase()
    {
        QFETCH(QString, first);
        QFETCH(int, left);
        QFETCH(QString, then);
        QFETCH(QString, text);
        QFETCH(int, cursor);
        QVERIFY(showScreen());
        shown->type(first);
        shown->press(Qt::Key_Left, left);
        shown->type(then);
        QCOMPARE(shown->fieldText(), text);
        QCOMPARE(shown->cursor(), cursor);
        QCOMPARE(shown->screen->code(), text);
    }

    void blankCodeDoesNothing_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addRow("empty") << "";
        QTest::addRow("spaces") << "   ";
    }
    void blankCodeDoesNothing()
    {
        QFETCH(QString, typed);
        // Serves one request. A blank attempt that went out would use up this answer and raise the
        // request count to 2.
        QVERIFY(service->script(failure("Code expired")));
        QVERIFY(showScreen());
        QSignalSpy status(shown->screen, &PairingScreen::statusChanged);
        shown->type(typed);
        shown->press(Qt::Key_Return);
        shown->clickButton();
        QCOMPARE(status.count(), 0);
        QVERIFY(!shown->errorLineShown());

        // Then a code: once its answer is shown and no request is left waiting,
        // whatever the blank attempts had set off would have come out too.
        shown->type("abc");
        shown->press(Qt::Key_Return);
        QTRY_VERIFY(shown->errorLineShown());
        QTRY_VERIFY(answersHandled());
        QCOMPARE(pairRequests(), 1);
        QCOMPARE(shown->screen->error(), QString("Code expired"));
        QCOMPARE(status.count(), 2); // busy, then the code's failure
    }

    // Failures of the pairing call and of onPaired both end on the error line.
    void failureShowsItsTextLessTheFirstPrefix_data()
    {
        QTest::addColumn<Json>("rule");
        QTest::addColumn<QString>("thrown");
        QTest::addColumn<QString>("shown");
        // Here the service accepts the code, so the failure in these rows comes from the text that
        // onPaired throws.
        const Json paired = answer(200, "{\"deviceToken\":\"t1\",\"name\":\"Lobby\"}");
        QTest::addRow("service error") << failure("Code expired") << ""
                                       << "Code expired";
        // The service's own words keep the prefix, unlike a text thrown by onPaired in the rows
        // below.
        QTest::addRow("service error naming the prefix") << failure("Exception: twice") << ""
                                                         << "Exception: twice";
        // The body is not JSON and names no error, so the status code has to stand in for it.
        QTest::addRow("no error member") << answer(500, "oops") << ""
                                         << "Pairing failed (500)";
        // The prefix is cut out wherever it stands: "x " and "y" remain and join to "x y".
        QTest::addRow("prefix inside") << paired << "x Exception: y"
                                       << "x y";
        QTest::addRow("first prefix only") << paired << "a Exception: b Exception: c"
                                           << "a b Exception: c";
        QTest::addRow("no prefix") << paired << "store is full"
                                   << "store is full";
        // Cutting the prefix leaves an empty text, which would give a blank error line; a general
        // message takes its place.
        QTest::addRow("nothing left") << paired << "Exception: "
                                      << "Pairing failed";
        QTest::addRow("markup stays text") << failure("<b>bold</b>") << ""
                                           << "<b>bold</b>";
    }
    void failureShowsItsTextLessTheFirstPrefix()
    {
        QFETCH(Json, rule);
        QFETCH(QString, thrown);
        // This local hides the member of the same name, hence `this->shown` below.
        QFETCH(QString, shown);
        QVERIFY(service->script(rule));
        QVERIFY(showScreen());
        // An empty `thrown` marks a row whose failure comes from the service; onPaired then stays
        // unset and must not be reached.
        if (!thrown.isEmpty())
            this->shown->onPaired = [thrown] { throw std::runtime_error(thrown.toStdString()); };
        this->shown->type("abc");
        this->shown->press(Qt::Key_Return);
        QTRY_VERIFY(!this->shown->screen->busy());
        QCOMPARE(this->shown->screen->error(), shown);
        QVERIFY(this->shown->errorLineShown());
        QCOMPARE(this->shown->item("errorLine")->property("text").toString(), shown);
        QCOMPARE(
            this->shown->item("errorLine")->property("textFormat").toInt(), int(Qt::PlainText));
        QVERIFY(this->shown->item("pairButton")->isEnabled());
        QCOMPARE(this->shown->fieldText(), QString("ABC")); // kept for correction
        QCOMPARE(this->shown->pairedCalls, thrown.isEmpty() ? 0 : 1);
    }

    void busyDisablesTheButtonButEnterStillPairs()
    {
        QVERIFY(service->script(failure("first", 300)));
        QVERIFY(service->script(failure("second", 300)));
        QVERIFY(showScreen());
        QSignalSpy status(shown->screen, &PairingScreen::statusChanged);
        QQuickItem *button = shown->item("pairButton");
        shown->type("abc");
        shown->press(Qt::Key_Return);
        // Checked without a wait: the screen turns busy while it handles the key.
        QVERIFY(shown->screen->busy());
        QCOMPARE(button->property("text").toString(), QString("Pairing\u2026"));
        QVERIFY(!button->isEnabled());

        shown->clickButton(); // disabled: no attempt
        shown->press(Qt::Key_Enter); // the field still submits
        // The second attempt changes neither the busy state nor the empty error, so it gives no
        // further notification.
        QCOMPARE(status.count(), 1);
        // Each attempt ends on its own; the later one has the last word.
        QTRY_COMPARE(shown->screen->error(), QString("second"));
        QVERIFY(!shown->screen->busy());
        QCOMPARE(button->property("text").toString(), QString("Pair this screen"));
        QCOMPARE(pairRequests(), 2);
    }

    void newAttemptClearsTheErrorAtOnce()
    {
        QVERIFY(service->script(failure("Code expired")));
        // The 300 ms keep this attempt open while the checks below look at it.
        QVERIFY(service->script(failure("Code expired", 300)));
        QVERIFY(showScreen());
        shown->type("abc");
        shown->press(Qt::Key_Return);
        QTRY_VERIFY(shown->errorLineShown());

        QSignalSpy status(shown->screen, &PairingScreen::statusChanged);
        shown->clickButton();
        // One update: busy and no error line, before the service answers.
        QCOMPARE(status.count(), 1);
        QVERIFY(shown->screen->busy());
        QCOMPARE(shown->screen->error(), QString());
        QVERIFY(!shown->errorLineShown());
        QTRY_VERIFY(!shown->screen->busy());
        QVERIFY(shown->errorLineShown());
    }

    void successCallsOnPairedOnce()
    {
        QVERIFY(showScreen());
        // No rule is scripted, so the service compares the code itself. Lower case and the blanks
        // around it must not matter.
        shown->type(QStringLiteral("  %1 ").arg(service->code().toLower()));
        shown->press(Qt::Key_Return);
        QTRY_COMPARE(shown->pairedCalls, 1);
        QVERIFY(api->isPaired());
        QVERIFY(store.values.contains(KrovaApi::deviceTokenKey));
        QTRY_VERIFY(!shown->screen->busy());
        QCOMPARE(shown->screen->error(), QString());
        // With no answer outstanding, a second callback could not still be on its way when the
        // count is checked again.
        QTRY_VERIFY(answersHandled());
        QCOMPARE(shown->pairedCalls, 1);
    }

    void screenGoneWhilePairingTouchesNothing_data()
    {
        QTest::addColumn<Json>("rule");
        QTest::addRow("success") << answer(200, "{\"deviceToken\":\"t1\"}", 300);
        QTest::addRow("failure") << failure("Code expired", 300);
    }
    void screenGoneWhilePairingTouchesNothing()
    {
        QFETCH(Json, rule);
        QVERIFY(service->script(rule));
        QVERIFY(showScreen());
        int calls = 0;
        shown->onPaired = [&calls] { ++calls; };
        shown->type("abc");
        shown->press(Qt::Key_Return);
        // The screen may go only once the request has reached the service; otherwise the test
        // would not cover an answer that arrives late.
        QTRY_COMPARE(pairRequests(), 1);
        shown.reset();
        // The answer comes later and finds the screen gone.
        QTRY_VERIFY(answersHandled());
        QCOMPARE(calls, 0);
        // The API outlives the screen and still takes the answer in: a 200 pairs the device, a 404
        // does not.
        QCOMPARE(api->isPaired(), rule["status"] == 200);
    }

    // One column in the middle, 520 at most with 32 of margin inside that.
    void layoutIsOneCentredColumn_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<qreal>("columnWidth");
        // 520 less 32 on each side is 456, however wide the window is.
        QTest::addRow("1280x720") << QSize(1280, 720) << 456.0;
        QTest::addRow("1920x1080") << QSize(1920, 1080) << 456.0;
        // A window of 400 is under the limit of 520, so its own width counts: 400 - 2 × 32 = 336.
        QTest::addRow("narrow") << QSize(400, 700) << 336.0;
    }
    void layoutIsOneCentredColumn()
    {
        QFETCH(QSize, size);
        QFETCH(qreal, columnWidth);
        QVERIFY(showScreen(size));
        QQuickItem *button = shown->item("pairButton");
        QQuickItem *column = button->parentItem();
        QTRY_COMPARE(column->width(), columnWidth);
        const QRectF box = column->mapRectToScene(column->boundingRect());
        // Centred anchors snap to whole pixels.
        QVERIFY(qAbs(box.center().x() - size.width() / 2.0) <= 0.5);
        QVERIFY(qAbs(box.center().y() - size.height() / 2.0) <= 0.5);
        QCOMPARE(button->width(), columnWidth);
        QCOMPARE(button->height(), 56.0);
        QCOMPARE(shown->field()->width(), columnWidth);
        // Leaves more than 64 in height free, that is over 32 above and below the centred column.
        QVERIFY(box.height() < size.height() - 64);

        // For a look by people: KROVA_SCREENSHOT_DIR=/tmp saves the frames.
        const QString dir = qEnvironmentVariable("KROVA_SCREENSHOT_DIR");
        // The checks end here; what follows runs only when pictures are wanted.
        if (dir.isEmpty())
            return;
        const QString name = QStringLiteral("pairing-%1x%2").arg(size.width()).arg(size.height());
        QVERIFY(shown->window.grabWindow().save(QDir(dir).filePath(name + ".png")));
        // Delayed so that the second picture is taken while the attempt is still busy.
        QVERIFY(service->script(failure("Code expired", 300)));
        shown->type("ab12");
        shown->press(Qt::Key_Return);
        QVERIFY(shown->window.grabWindow().save(QDir(dir).filePath(name + "-busy.png")));
        QTRY_VERIFY(shown->errorLineShown());
        QVERIFY(shown->window.grabWindow().save(QDir(dir).filePath(name + "-error.png")));
    }
};

// Supplies the GUI application that windows need. The generated .moc is included because the
// Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestPairingScreen)
#include "tst_pairing_screen.moc"
