#pragma once

#include "item_view.h"
#include "paint_probe.h"
#include "scheduler.h"

#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QWebEngineCertificateError>
#include <memory>
#include <optional>

namespace krova {

class WebPage;

// Shows a web page inside a frame: a wrapper document built around the item's
// address, loaded as data into the web engine view that its QML file holds,
// with the service origin as its base address, and reloaded every
// `refreshSec` when that is above 0. Load failures of the wrapper and of the
// framed page, refused certificates and a crashed page are reported to the
// controller. The QML file only declares
// the engine view and its settings and hands its events here.
class WebItemView : public ItemView
{
    Q_OBJECT
    // The QML type WebItemView is the file of that name, which builds on this.
    QML_NAMED_ELEMENT(WebItemViewBase)
    // The one persistent web profile of the QML engine (cache and storage on
    // disk), shared by every web view so that two of them can cross-fade.
    Q_PROPERTY(QObject *profile READ profile CONSTANT)
public:
    // The view turns ready when its page is first drawn on screen: the engine
    // composites a page some hundreds of milliseconds after it reports it
    // loaded, and only while the window draws frames. A page that stays one
    // plain colour cannot be told from one not drawn yet; it counts as drawn
    // after this long.
    static constexpr std::chrono::milliseconds paintWait { 3000 };

    explicit WebItemView(QQuickItem *parent = nullptr);
    ~WebItemView() override;

    // The wrapper document for `src`: a black page whose one borderless frame,
    // allowed to autoplay and go full screen, shows `src`. YouTube embed
    // players are told `serviceOrigin` as their origin and referrer.
    [[nodiscard]] static QString _wrapEmbed(const QString &src, const QString &serviceOrigin);
    // What the frame shows for the item's `src`: a web address, one relative
    // to the service resolved against `serviceOrigin`, encoded; empty for an
    // empty `src`. None for anything else, which is an item error.
    [[nodiscard]] static std::optional<QString> frameAddress(
        const QString &src, const QString &serviceOrigin);

    [[nodiscard]] QObject *profile();
    // The engine view, once it exists.
    [[nodiscard]] QObject *webController() const;
    [[nodiscard]] bool refreshing() const { return _timer != nullptr; }
    // Watches for the page's first paint until the view is ready; null before
    // the engine view exists.
    [[nodiscard]] const PaintProbe *paintProbe() const { return _paintProbe.get(); }

    // The engine view's events, from the QML file.
    Q_INVOKABLE void webViewCreated(QObject *webView);
    Q_INVOKABLE void webViewLoadingChanged(int status);
    Q_INVOKABLE void webViewCertificateError(QWebEngineCertificateError error);
    Q_INVOKABLE void webViewTerminated(int status);
    // The source of each message on a page's console.
    Q_INVOKABLE void webViewConsoleMessage(const QString &sourceId);
    // Dialogs (script, sign-in, file, colour) and client certificate requests.
    Q_INVOKABLE void webViewDialogRequested(QObject *request);
    Q_INVOKABLE void webViewClientCertificateRequested(QObject *selection);
    Q_INVOKABLE void webViewFeatureRequested(const QUrl &origin, int feature);

protected:
    void start() override;

private:
    void loadDocument();
    void watchFirstPaint(QQuickItem *engineView);

    std::unique_ptr<WebPage> _page;
    std::unique_ptr<Timer> _timer;
    std::unique_ptr<PaintProbe> _paintProbe;
    std::unique_ptr<Timer> _paintLimit;
    bool documentLoaded = false;
};

} // namespace krova
