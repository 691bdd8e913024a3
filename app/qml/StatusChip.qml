import QtQuick
import Krova

// Pill in the top-right corner while the link to the service is not online.
// It takes no pointer input, so a long press on it reaches the screen below.
Rectangle {
    id: root

    property alias text: label.text

    implicitWidth: row.implicitWidth + 24
    implicitHeight: row.implicitHeight + 12
    radius: height / 2
    color: Theme.chipBackground
    enabled: false

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 8

        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 8
            height: 8
            radius: 4
            color: Theme.chipDot
        }
        Text {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            color: Theme.textMuted
            font.pixelSize: 12
            font.weight: Font.DemiBold
        }
    }
}
