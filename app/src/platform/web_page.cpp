/*
 * Drives a web view through Qt's meta-object system, where names and argument types are matched at
 * run time, so a mismatch still compiles. The results of loadHtml() and reload() tell whether the
 * call was made, not whether the page loaded.
 */
#include "web_page.h"

#include <QQuickItem>

namespace krova {

WebPage::WebPage(QObject *view, QObject *parent)
    : QObject(parent)
    , engineView(view)
{ }

QQuickItem *WebPage::item() const
{
    return qobject_cast<QQuickItem *>(engineView.data());
}

bool WebPage::loadHtml(const QString &html, const QUrl &baseUrl)
{
    return engineView
        && QMetaObject::invokeMethod(
            engineView, "loadHtml", Q_ARG(QString, html), Q_ARG(QUrl, baseUrl));
}

bool WebPage::reload()
{
    return engineView && QMetaObject::invokeMethod(engineView, "reload");
}

void WebPage::pinZoom()
{
    if (engineView)
        connect(engineView, SIGNAL(zoomFactorChanged(qreal)), this, SLOT(restoreZoom()));
}

void WebPage::refuseDialog(QObject *request)
{
    // Handled here, so the engine shows no dialog of its own.
    if (request && request->setProperty("accepted", true))
        QMetaObject::invokeMethod(request, "dialogReject");
}

// The type name has to match the one in the view's method signature; the value itself is passed as
// the address of an int.
void WebPage::denyFeature(const QUrl &origin, int feature)
{
    if (engineView)
        QMetaObject::invokeMethod(engineView, "grantFeaturePermission", Q_ARG(QUrl, origin),
            QGenericArgument("Feature", &feature), Q_ARG(bool, false));
}

void WebPage::refuseClientCertificate(QObject *selection)
{
    if (selection)
        QMetaObject::invokeMethod(selection, "selectNone");
}

// Setting 1.25 back to 1 changes the zoom once more and re-enters this slot; the test then finds 1
// and ends it.
void WebPage::restoreZoom()
{
    if (engineView && engineView->property("zoomFactor").toReal() != 1.0)
        engineView->setProperty("zoomFactor", 1.0);
}

} // namespace krova
