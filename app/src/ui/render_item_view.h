#pragma once

#include "image_canvas.h"
#include "models.h"
#include "scheduler.h"

#include <chrono>
#include <memory>
#include <optional>

namespace krova {

// The refresh period of a rendered-image or web item: none unless `refreshSec`
// is above 0. Periods beyond what a timer can hold are cut to its limit, which
// lies far beyond the life of any view.
[[nodiscard]] std::optional<std::chrono::milliseconds> refreshPeriod(const ProgramItem &item);

// Shows an image that the service renders: loaded at the start, and again at
// every `refreshSec` when that is above 0. Only a failure of the first load is
// reported; a failed refresh keeps the picture on show. Loads may overlap, and
// each one that succeeds replaces the picture when it completes.
class RenderItemView : public ImageCanvas
{
    Q_OBJECT
    // The QML type RenderItemView is the file of that name, which builds on this.
    QML_NAMED_ELEMENT(RenderItemViewBase)
public:
    using ImageCanvas::ImageCanvas;

    [[nodiscard]] bool refreshing() const { return _timer != nullptr; }

protected:
    void start() override;

private:
    std::unique_ptr<Timer> _timer;
};

} // namespace krova
