import QtQuick
import Krova

// Placeholder until playback exists: says plainly which screen is up.
PlayerScreen {
    id: root

    Rectangle {
        anchors.fill: parent
        color: "black"
    }

    Text {
        anchors.centerIn: parent
        text: "Player screen · " + root.screenKey
        color: Theme.onSurfaceVariant
        font.pixelSize: 28
    }
}
