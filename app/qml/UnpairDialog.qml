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

    onOpened: cancelButton.forceActiveFocus(Qt.TabFocusReason)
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

            // An operator often has a keyboard and no mouse: Cancel has the
            // focus when the dialog opens, Tab moves it, Return or Space presses.
            Button {
                id: cancelButton
                objectName: "cancelButton"
                text: "Cancel"
                flat: true
                // The style's flat label takes the palette's window text,
                // which a popup does not pass on here: drawn dark on the panel.
                contentItem: Text {
                    text: cancelButton.text
                    font: cancelButton.font
                    color: Theme.text
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    implicitWidth: 100
                    implicitHeight: 40
                    color: "transparent"
                    radius: 4
                    border.color: Theme.text
                    border.width: cancelButton.visualFocus ? 2 : 0
                }
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onClicked: root.answered(false)
            }
            Button {
                objectName: "unpairButton"
                text: "Unpair"
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onClicked: root.answered(true)
            }
        }
    }
}
