import QtQuick
import Krova

// The player fills the view from C++ and draws black wherever the picture does
// not reach. Nothing else is drawn here: a black layer under it would fade with
// the view too, darkening the item behind twice.
VideoItemViewBase {}
