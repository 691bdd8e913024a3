#pragma once

#include "item_view.h"
#include "scheduler.h"

#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QWebEngineCertificateError>
#include <memory>

namespace krova {

// Shows a web page inside a frame: a wrapper document built around the item's
// address, loaded as data into the web engine view that its QML file holds,
// with the service origin as its base address, and reloaded every
// `refreshSec` when that is above 0. Load failures, refused certificates and
// a crashed page are reported to the controller. The QML file only declares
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
    // The engine composites a page a moment after it reports it loaded; the
    // view counts as ready this much later, so that it does not fade in blank.
    static constexpr std::chrono::milliseconds paintDelay{300};

    explicit WebItemView(QQuickItem *parent = nullptr);
    ~WebItemView() override;

    // The wrapper document for `src`: a black page whose one borderless frame,
    // allowed to autoplay and go full screen, shows `src`. YouTube embed
    // players are told `serviceOrigin` as their origin and referrer.
    [[nodiscard]] static QString _wrapEmbed(const QString &src, const QString &serviceOrigin);

    [[nodiscard]] QObject *profile();
    // The engine view, once it exists.
    [[nodiscard]] QObject *webController() const { return _webController; }
    [[nodiscard]] bool refreshing() const { return _timer != nullptr; }

    // The engine view's events, from the QML file.
    Q_INVOKABLE void webViewCreated(QObject *webView);
    Q_INVOKABLE void webViewLoadingChanged(int status);
    Q_INVOKABLE void webViewCertificateError(QWebEngineCertificateError error);
    Q_INVOKABLE void webViewTerminated(int status);

protected:
    void start() override;

private slots:
    void keepZoom();

private:
    void loadDocument();

    QPointer<QObject> _webController;
    std::unique_ptr<Timer> _timer;
    std::unique_ptr<Timer> _paintTimer;
    bool documentLoaded = false;
};

} // namespace krova
