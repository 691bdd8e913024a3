import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Krova

// The pairing form: one centred column on a dark blue-grey screen.
PairingScreen {
    id: root

    code: field.text
    codeField: field

    Rectangle {
        anchors.fill: parent
        color: Theme.panel
    }

    ColumnLayout {
        id: column

        anchors.centerIn: parent
        // At most 520 wide, with 32 of margin on every side inside that width.
        width: Math.max(0, Math.min(root.width, 520) - 64)
        spacing: 0

        Wordmark {
            Layout.alignment: Qt.AlignHCenter
        }

        Text {
            Layout.topMargin: 36
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Pair this screen"
            color: Theme.text
            font.pixelSize: 30
            font.weight: Font.ExtraBold
        }

        Text {
            Layout.topMargin: 10
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "In the krova dashboard, add a screen and enter the code shown here."
            color: Theme.textMuted
            font.pixelSize: 15
            lineHeight: 1.25
        }

        T.TextField {
            id: field

            Layout.topMargin: 32
            Layout.fillWidth: true
            implicitHeight: 84
            // Letter spacing also follows the last letter; the extra left
            // padding puts the visible letters in the middle.
            rightPadding: 20
            leftPadding: rightPadding + font.letterSpacing
            horizontalAlignment: TextInput.AlignHCenter
            verticalAlignment: TextInput.AlignVCenter
            color: Theme.text
            selectionColor: Theme.selection
            selectedTextColor: Theme.text
            font.pixelSize: 34
            font.weight: Font.Bold
            font.letterSpacing: 8
            placeholderText: "CODE"
            inputMethodHints: Qt.ImhUppercaseOnly
            validator: UpperCaseFormatter {}
            onAccepted: root.pair()
            Component.onCompleted: forceActiveFocus()

            Text {
                x: field.leftPadding
                y: field.topPadding
                width: field.width - field.leftPadding - field.rightPadding
                height: field.height - field.topPadding - field.bottomPadding
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                visible: field.length === 0 && field.preeditText === ""
                text: field.placeholderText
                font: field.font
                color: Theme.placeholder
            }

            background: Rectangle {
                radius: 14
                color: Theme.fieldBackground
                border.width: field.activeFocus ? 2 : 1
                border.color: field.activeFocus ? Theme.accent : Theme.fieldBorder
            }
        }

        Text {
            objectName: "errorLine"
            Layout.topMargin: 14
            Layout.fillWidth: true
            visible: root.error !== ""
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            maximumLineCount: 4
            elide: Text.ElideRight
            // The service's words, never markup.
            textFormat: Text.PlainText
            text: root.error
            color: Theme.errorText
            font.pixelSize: 14
        }

        T.Button {
            id: button

            objectName: "pairButton"
            Layout.topMargin: 24
            Layout.fillWidth: true
            Layout.preferredHeight: 56
            // A click leaves the keyboard with the code field.
            focusPolicy: Qt.TabFocus
            enabled: !root.busy
            text: root.buttonLabel
            onClicked: root.pair()

            contentItem: Text {
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: button.text
                color: Theme.text
                font.pixelSize: 17
                font.weight: Font.Bold
                opacity: button.enabled ? 1 : 0.75
            }

            background: Rectangle {
                radius: height / 2
                color: button.down ? Qt.darker(Theme.accent, 1.15) : Theme.accent
                opacity: button.enabled ? 1 : 0.55
                border.width: button.visualFocus ? 2 : 0
                border.color: Theme.ink
            }
        }
    }
}
