import QtQuick
import Krova

// Placeholder until the pairing form exists: says plainly which screen is up.
PairingScreen {
    id: root

    Rectangle {
        anchors.fill: parent
        color: Theme.surface
    }

    Column {
        anchors.centerIn: parent
        spacing: 16

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "krova"
            color: Theme.primary
            font.pixelSize: 64
            font.bold: true
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Pairing screen"
            color: Theme.onSurface
            font.pixelSize: 28
        }
    }
}
