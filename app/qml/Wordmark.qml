import QtQuick

// The logo row: a tall accent bar, a shorter light bar, a dot, then the name.
Row {
    id: root

    required property color accent
    required property color ink

    spacing: 6

    Rectangle {
        anchors.verticalCenter: parent.verticalCenter
        width: 10
        height: 40
        radius: 5
        color: root.accent
    }
    Rectangle {
        anchors.verticalCenter: parent.verticalCenter
        width: 10
        height: 26
        radius: 5
        color: root.ink
    }
    Rectangle {
        anchors.verticalCenter: parent.verticalCenter
        width: 9
        height: 9
        radius: 4.5
        color: root.ink
    }
    Text {
        anchors.verticalCenter: parent.verticalCenter
        leftPadding: 6
        text: "krova"
        color: "white"
        font.pixelSize: 34
        font.weight: Font.ExtraBold
        font.letterSpacing: -1
    }
}
