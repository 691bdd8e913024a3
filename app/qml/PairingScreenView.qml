import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Krova

// The pairing form: one centred column on a dark blue-grey screen.
PairingScreen {
    id: root

    readonly property color accent: "#f07c2e"
    readonly property color ink: "#f4f5f7"

    code: field.text
    codeField: field

    Rectangle {
        anchors.fill: parent
        color: "#1b2330"
    }

    ColumnLayout {
        id: column

        anchors.centerIn: parent
        // At most 520 wide, with 32 of margin on every side inside that width.
        width: Math.max(0, Math.min(root.width, 520) - 64)
        spacing: 0

        Wordmark {
            Layout.alignment: Qt.AlignHCenter
            accent: root.accent
            ink: root.ink
        }

        Text {
            Layout.topMargin: 36
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Pair this screen"
            color: "white"
            font.pixelSize: 30
            font.weight: Font.ExtraBold
        }

        Text {
            Layout.topMargin: 10
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "In the krova dashboard, add a screen and enter the code shown here."
            color: Qt.rgba(1, 1, 1, 0.7)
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
            color: "white"
            selectionColor: Qt.rgba(0.94, 0.49, 0.18, 0.45)
            selectedTextColor: "white"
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
                color: Qt.rgba(1, 1, 1, 0.22)
            }

            background: Rectangle {
                radius: 14
                color: "#253043"
                border.width: field.activeFocus ? 2 : 1
                border.color: field.activeFocus ? root.accent : "#4a5567"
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
            color: "#ff8a80"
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
                color: "white"
                font.pixelSize: 17
                font.weight: Font.Bold
                opacity: button.enabled ? 1 : 0.75
            }

            background: Rectangle {
                radius: height / 2
                color: button.down ? Qt.darker(root.accent, 1.15) : root.accent
                opacity: button.enabled ? 1 : 0.55
                border.width: button.visualFocus ? 2 : 0
                border.color: root.ink
            }
        }
    }
}
