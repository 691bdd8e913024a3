import QtQuick
import Krova

// The playback screen: black, the current item's view cross-fading in its
// slot, the status chip while the link is not online, and the unpair dialog.
PlayerScreen {
    id: root

    slot: content
    standbyView: Component { Rectangle { color: Theme.backdrop } }
    imageView: Component { ImageItemView {} }
    renderView: Component { RenderItemView {} }
    videoView: Component { VideoItemView {} }
    webView: Component { WebItemView {} }

    Rectangle {
        anchors.fill: parent
        color: Theme.backdrop
    }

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
