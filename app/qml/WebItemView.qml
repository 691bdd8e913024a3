import QtQuick
import QtWebEngine
import Krova

// A web page in a frame. The view builds the document, loads and reloads it,
// and judges what the engine reports; this file holds the engine view and its
// settings.
WebItemViewBase {
    id: root

    WebEngineView {
        id: page

        anchors.fill: parent
        profile: root.profile
        backgroundColor: Theme.backdrop

        settings.javascriptEnabled: true
        settings.javascriptCanOpenWindows: false
        settings.playbackRequiresUserGesture: false

        Component.onCompleted: root.webViewCreated(page)
        onLoadingChanged: info => root.webViewLoadingChanged(info.status)
        onCertificateError: error => root.webViewCertificateError(error)
        onRenderProcessTerminated: (status, exitCode) => root.webViewTerminated(status)
        // No context menu, and the frame's own full-screen mode stays inside the view.
        onContextMenuRequested: request => request.accepted = true
        onFullScreenRequested: request => request.accept()
        // Nobody is there to answer a dialog: each is refused.
        onJavaScriptDialogRequested: request => root.webViewDialogRequested(request)
        onAuthenticationDialogRequested: request => root.webViewDialogRequested(request)
        onFileDialogRequested: request => root.webViewDialogRequested(request)
        onColorDialogRequested: request => root.webViewDialogRequested(request)
        onSelectClientCertificate: selection => root.webViewClientCertificateRequested(selection)
        onFeaturePermissionRequested: (securityOrigin, feature) =>
            root.webViewFeatureRequested(securityOrigin, feature)
        // Handled, so that the pages' console stays out of the player's output;
        // where a message comes from tells of a frame that failed to load.
        onJavaScriptConsoleMessage: (level, message, lineNumber, sourceID) =>
            root.webViewConsoleMessage(sourceID)
        // New windows are refused by leaving newViewRequested unhandled.
    }
}
