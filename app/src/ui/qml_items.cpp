#include "qml_items.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

namespace krova {

QQuickItem *createItem(QQmlComponent *component, QQmlContext *context,
                       const std::function<void(QQuickItem *)> &prepare)
{
    if (!component || !context)
        return nullptr;
    QObject *object = component->beginCreate(context);
    auto *item = qobject_cast<QQuickItem *>(object);
    if (!item) {
        delete object;
        return nullptr;
    }
    QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
    if (prepare)
        prepare(item);
    component->completeCreate();
    return item;
}

} // namespace krova
