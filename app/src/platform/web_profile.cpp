/*
 * Gives each QML engine a single disk-backed web profile by making a WebProfile the engine's child
 * and finding it there again on later calls.
 */
#include "web_profile.h"

#include <QQmlEngine>
#include <QQuickWebEngineProfile>

namespace krova {

namespace {

const QString storageName = QStringLiteral("krova");

} // namespace

WebProfile::WebProfile(QQmlEngine &engine)
    : QObject(&engine)
    , profile(new QQuickWebEngineProfile(this))
{
    profile->setStorageName(storageName);
    profile->setOffTheRecord(false);
    profile->setHttpCacheType(QQuickWebEngineProfile::DiskHttpCache);
    profile->setPersistentCookiesPolicy(QQuickWebEngineProfile::AllowPersistentCookies);
}

QQuickWebEngineProfile *WebProfile::of(QQmlEngine &engine)
{
    // Found by its own type: nothing else makes one.
    auto *shared = engine.findChild<WebProfile *>(QString(), Qt::FindDirectChildrenOnly);
    // The constructor parents the object to the engine, which both owns it and lets the next
    // lookup find it.
    if (!shared)
        shared = new WebProfile(engine);
    return shared->profile;
}

} // namespace krova
