import QtQuick
import Krova

// The player fills the view from C++; black shows wherever the picture does not reach.
VideoItemViewBase {
    id: root

    Rectangle {
        anchors.fill: parent
        color: Theme.backdrop
    }
}
