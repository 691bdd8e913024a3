#pragma once

#include <QObject>

class QQmlEngine;
class QQuickWebEngineProfile;

namespace krova {

// The one persistent web profile of a QML engine: cache and storage on disk,
// persistent cookies, shared by every web view of that engine, since two
// profiles on the same storage would fight over it and two views must be able
// to cross-fade. Made on first use as a child of the engine, which owns it and
// outlives every view. UI thread.
class WebProfile : public QObject
{
    Q_OBJECT
public:
    // The engine's profile, made now if it has none yet.
    [[nodiscard]] static QQuickWebEngineProfile *of(QQmlEngine &engine);

private:
    explicit WebProfile(QQmlEngine &engine);

    QQuickWebEngineProfile *profile;
};

} // namespace krova
