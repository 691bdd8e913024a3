#pragma once

#include "image_canvas.h"

namespace krova {

// Shows a still image: the item's body, fetched once at the start. A failed
// fetch is reported to the controller; the view never loads again.
class ImageItemView : public ImageCanvas
{
    Q_OBJECT
    // The QML type ImageItemView is the file of that name, which builds on this.
    QML_NAMED_ELEMENT(ImageItemViewBase)
public:
    using ImageCanvas::ImageCanvas;

protected:
    void start() override;
};

} // namespace krova
