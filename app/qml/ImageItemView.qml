import QtQuick
import Krova

// A still image; the view fetches, decodes and draws it itself.
ImageItemViewBase {
    id: root
}
