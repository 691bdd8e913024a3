#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QQuickItem;

namespace krova {

// Typed calls on a QML web engine view, whose class Qt does not publish to
// C++: its methods are reached by name here and nowhere else. Borrows the
// view, which its QML file owns; every call does nothing once the view is
// gone. UI thread.
class WebPage : public QObject
{
    Q_OBJECT
public:
    explicit WebPage(QObject *engineView, QObject *parent = nullptr);

    [[nodiscard]] QObject *view() const { return engineView; }
    [[nodiscard]] QQuickItem *item() const;

    // Loads `html` as the page, resolving its relative addresses against `baseUrl`.
    bool loadHtml(const QString &html, const QUrl &baseUrl);
    bool reload();
    // Keeps the page's zoom at 1, whatever the page or a key asks for.
    void pinZoom();

    // Refuses one of the view's dialog requests (a script's alert, confirm or
    // prompt, a sign-in, a file or a colour to choose): nobody is there to
    // answer, and the page must not wait for somebody.
    static void refuseDialog(QObject *request);
    // Denies the page at `origin` the device or service `feature` (one of
    // WebEngineView.Feature: location, camera, microphone, screen,
    // notifications) that it asked for.
    void denyFeature(const QUrl &origin, int feature);
    // Answers a request for a client certificate with none.
    static void refuseClientCertificate(QObject *selection);

private slots:
    void restoreZoom();

private:
    QPointer<QObject> engineView;
};

} // namespace krova
