import QtQuick
import Krova

// The application frame: the root view with the two screens it switches between.
KrovaPlayerApp {
    id: root

    anchors.fill: parent
    pairingScreen: Component { PairingScreenView {} }
    playerScreen: Component { PlayerScreenView {} }
}
