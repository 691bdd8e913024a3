/*
 * Splits QML creation into its begin and complete halves, so the caller can fill the item in
 * between.
 */
#include "qml_items.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

namespace krova {

std::unique_ptr<QQuickItem> createItem(QQmlComponent *component, QQmlContext *context,
    const std::function<void(QQuickItem *)> &prepare)
{
    if (!component || !context)
        return nullptr;
    std::unique_ptr<QObject> object(component->beginCreate(context));
    if (!qobject_cast<QQuickItem *>(object.get()))
        return nullptr;
    std::unique_ptr<QQuickItem> item(static_cast<QQuickItem *>(object.release()));
    // Without this the QML engine's garbage collector could delete an item that the returned
    // pointer owns.
    QQmlEngine::setObjectOwnership(item.get(), QQmlEngine::CppOwnership);
    if (prepare)
        prepare(item.get());
    component->completeCreate();
    return item;
}

} // namespace krova
