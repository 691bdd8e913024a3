import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Krova

// Asks the operator to confirm unpairing. "Cancel" stands left of "Unpair"
// whatever the style's button-box conventions would do with their roles.
Dialog {
    id: root

    property bool open: false
    signal answered(bool unpair)

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnEscape
    visible: open
    padding: 24

    background: Rectangle {
        color: Theme.panel
        radius: 16
    }

    onRejected: if (root.open) root.answered(false)
    onClosed: if (root.open) root.answered(false)

    contentItem: ColumnLayout {
        spacing: 12

        Text {
            text: "Unpair this screen?"
            color: Theme.text
            font.pixelSize: 22
            font.weight: Font.Bold
        }
        Text {
            text: "It will need a new pairing code to play again."
            color: Theme.textMuted
            font.pixelSize: 15
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Layout.topMargin: 12
            spacing: 12

            Button {
                objectName: "cancelButton"
                text: "Cancel"
                flat: true
                palette.windowText: Theme.text
                palette.highlight: Theme.text
                onClicked: root.answered(false)
            }
            Button {
                objectName: "unpairButton"
                text: "Unpair"
                onClicked: root.answered(true)
            }
        }
    }
}
