#pragma once

#include <QQuickItem>
#include <functional>
#include <memory>

class QQmlComponent;
class QQmlContext;

namespace krova {

// Makes an item from `component` in `context`, owned by C++. `prepare` runs
// after the item exists and before its creation completes, so that what it
// hands over is there when the item starts. Null when the component does not
// make an item.
std::unique_ptr<QQuickItem> createItem(QQmlComponent *component, QQmlContext *context,
    const std::function<void(QQuickItem *)> &prepare = {});

} // namespace krova
