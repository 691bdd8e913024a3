#include "web_item_view.h"

#include "http_url.h"
#include "render_item_view.h"
#include "web_page.h"
#include "web_profile.h"

#include <QQmlEngine>
#include <QQuickWebEngineProfile>
#include <QUrl>
#include <QWebEngineLoadingInfo>
#include <algorithm>

namespace krova {

namespace {

const QString documentHead = QStringLiteral(
    "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width,initial-scale=1\"><style>html,body{margin:0;height:100%;"
    "background:#000;overflow:hidden}iframe{position:fixed;inset:0;width:100%;height:100%;"
    "border:0}</style></head><body><iframe src=\"");
const QString documentTail
    = QStringLiteral("\" allow=\"autoplay; fullscreen; encrypted-media; picture-in-picture\" "
                     "allowfullscreen></iframe></body></html>");

// YouTube's embed players, on its main and its privacy-enhanced host.
bool isYouTubeEmbed(const QString &src)
{
    static const QStringList prefixes {
        QStringLiteral("https://youtube.com/embed/"),
        QStringLiteral("https://www.youtube.com/embed/"),
        QStringLiteral("https://youtube-nocookie.com/embed/"),
        QStringLiteral("https://www.youtube-nocookie.com/embed/"),
    };
    return std::any_of(prefixes.begin(), prefixes.end(),
        [&src](const QString &prefix) { return src.startsWith(prefix); });
}

// The engine's error pages, such as "chrome-error://chromewebdata/".
const QString errorPageScheme = QStringLiteral("chrome-error");

// WebEngineView.NormalTerminationStatus
constexpr int normalTermination = 0;

} // namespace

WebItemView::WebItemView(QQuickItem *parent)
    : ItemView(parent)
{ }

WebItemView::~WebItemView() = default;

QObject *WebItemView::webController() const
{
    return _page ? _page->view() : nullptr;
}

QString WebItemView::_wrapEmbed(const QString &src, const QString &serviceOrigin)
{
    QString address = src;
    if (isYouTubeEmbed(src) && !src.contains(QLatin1String("origin="))) {
        address += src.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?');
        address += QLatin1String("origin=") + serviceOrigin + QLatin1String("&widget_referrer=")
            + serviceOrigin;
    }
    address.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    address.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    return documentHead + address + documentTail;
}

QObject *WebItemView::profile()
{
    QQmlEngine *engine = qmlEngine(this);
    return engine ? WebProfile::of(*engine) : nullptr;
}

std::optional<QString> WebItemView::frameAddress(const QString &src, const QString &serviceOrigin)
{
    // A script or a local file in the frame would run with the page's rights.
    // The frame gets the address that was checked, resolved and encoded, so
    // the browser has nothing left to read its own way.
    if (src.trimmed().isEmpty())
        return QString();
    const auto address = resolveHttpUrl(src, QUrl(serviceOrigin));
    if (!address)
        return std::nullopt;
    return QString::fromLatin1(address->toEncoded());
}

void WebItemView::start()
{
    if (!context().media
        || !frameAddress(context().item->src(), context().media->serviceOrigin())) {
        reportError();
        return;
    }
    if (const auto period = refreshPeriod(*context().item); period && context().scheduler) {
        _timer = context().scheduler->periodic(*period, [this] {
            if (_page)
                _page->reload();
        });
    }
    loadDocument();
}

void WebItemView::webViewCreated(QObject *webView)
{
    if (!webView || _page)
        return;
    _page = std::make_unique<WebPage>(webView);
    _page->pinZoom();
    watchFirstPaint(_page->item());
    loadDocument();
}

void WebItemView::watchFirstPaint(QQuickItem *engineView)
{
    if (!engineView || isReady())
        return;
    // Until painted, the engine view shows its background colour.
    QColor blank = engineView->property("backgroundColor").value<QColor>();
    if (!blank.isValid())
        blank = Qt::black;
    _paintProbe = std::make_unique<PaintProbe>(engineView, blank);
    connect(_paintProbe.get(), &PaintProbe::firstPaint, this, &WebItemView::markReady);
    // Once ready, by a paint, a failure or the limit, nothing needs more frames.
    connect(this, &ItemView::readyChanged, this, [this] {
        _paintLimit.reset();
        if (_paintProbe)
            _paintProbe->stop();
    });
    if (context().scheduler)
        _paintLimit = context().scheduler->singleShot(paintWait, [this] { markReady(); });
    _paintProbe->start();
}

void WebItemView::loadDocument()
{
    if (documentLoaded || !_page || !context().item || !context().media)
        return;
    const QString origin = context().media->serviceOrigin();
    const auto address = frameAddress(context().item->src(), origin);
    if (!address)
        return;
    documentLoaded = true;
    _page->loadHtml(_wrapEmbed(*address, origin), QUrl(origin));
}

void WebItemView::webViewLoadingChanged(int status)
{
    if (status == QWebEngineLoadingInfo::LoadFailedStatus)
        reportError();
}

void WebItemView::webViewConsoleMessage(const QString &sourceId)
{
    // The engine tells of a failed load of the main frame only: the framed
    // page's failure, when no answer came at all, shows as the engine's own
    // error page in the frame, whose scripts are the only ones from there.
    // A page that answers is shown, whatever its status: it is what its
    // server sent, and a frame from another site hides its status anyway.
    if (QUrl(sourceId).scheme() == errorPageScheme)
        reportError();
}

void WebItemView::webViewCertificateError(QWebEngineCertificateError error)
{
    // The engine checks certificates itself and knows nothing of the extra CA
    // certificates: it may be overruled for those and nothing else.
    const bool trusted = error.type() == QWebEngineCertificateError::CertificateAuthorityInvalid
        && error.isOverridable() && context().media
        && context().media->trustsChain(error.certificateChain(), error.url().host());
    if (trusted) {
        error.acceptCertificate();
        return;
    }
    error.rejectCertificate();
    reportError();
}

void WebItemView::webViewDialogRequested(QObject *request)
{
    // An unattended screen has nobody to answer; the page goes on without.
    WebPage::refuseDialog(request);
}

void WebItemView::webViewClientCertificateRequested(QObject *selection)
{
    WebPage::refuseClientCertificate(selection);
}

void WebItemView::webViewFeatureRequested(const QUrl &origin, int feature)
{
    // Unanswered, the page would wait for ever: a screen has no camera,
    // location or notifications to give.
    if (_page)
        _page->denyFeature(origin, feature);
}

void WebItemView::webViewTerminated(int status)
{
    // A page whose renderer died stays blank.
    if (status != normalTermination)
        reportError();
}

} // namespace krova
