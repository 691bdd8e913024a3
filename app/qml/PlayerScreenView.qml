import QtQuick
import Krova

// The playback screen: the current item's view cross-fading in its slot, the
// status chip while the link is not online, and the unpair dialog. The black
// behind the views is the window's own colour: a video that fills the screen
// is drawn into the window before the scene, which it can only do while
// nothing beneath it paints; a backdrop painted here would send every video
// through an extra copy.
PlayerScreen {
    id: root

    slot: content
    standbyView: Component { Rectangle { color: Theme.backdrop } }
    imageView: Component { ImageItemView {} }
    renderView: Component { RenderItemView {} }
    videoView: Component { VideoItemView {} }
    webView: Component { WebItemView {} }

    CrossFadeSlot {
        id: content
        anchors.fill: parent
    }

    TapHandler {
        onLongPressed: root.confirmUnpair()
    }

    StatusChip {
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 16
        text: root.statusText
        visible: root.statusText !== ""
    }

    UnpairDialog {
        open: root.unpairDialogOpen
        onAnswered: unpair => root.answerUnpair(unpair)
    }
}
