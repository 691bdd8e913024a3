import QtQuick
import Krova

// An image that the service renders; the view fetches, refreshes and draws it itself.
RenderItemViewBase {
    id: root
}
