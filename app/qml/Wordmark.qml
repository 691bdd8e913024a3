import QtQuick
import Krova

// The logo row: a tall accent bar, a shorter light bar, a dot, then the name.
Row {
    id: root

    spacing: 6

    Rectangle {
        anchors.verticalCenter: parent.verticalCenter
        width: 10
        height: 40
        radius: 5
        color: Theme.accent
    }
    Rectangle {
        anchors.verticalCenter: parent.verticalCenter
        width: 10
        height: 26
        radius: 5
        color: Theme.ink
    }
    Rectangle {
        anchors.verticalCenter: parent.verticalCenter
        width: 9
        height: 9
        radius: 4.5
        color: Theme.ink
    }
    Text {
        anchors.verticalCenter: parent.verticalCenter
        leftPadding: 6
        text: "krova"
        color: Theme.text
        font.pixelSize: 34
        font.weight: Font.ExtraBold
        font.letterSpacing: -1
    }
}
