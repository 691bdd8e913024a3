/*
 * Starts the single load, with a failed fetch reported as an error.
 */
#include "image_item_view.h"

namespace krova {

void ImageItemView::start()
{
    _load(true);
}

} // namespace krova
