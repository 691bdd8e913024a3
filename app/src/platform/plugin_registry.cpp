/*
 * Keeps registrars in the order of their first request and finds them by comparing keys one after
 * another.
 */
#include "plugin_registry.h"

namespace krova {

PluginRegistrar::PluginRegistrar(const QString &key, QObject *parent)
    : QObject(parent)
    , registrationKey(key)
{ }

void PluginRegistrar::publish(std::unique_ptr<QObject> service)
{
    ownedService = std::move(service);
}

PluginRegistrar *PluginTable::registrarForPlugin(const QString &key)
{
    if (auto *existing = find(key))
        return existing;
    // Held by pointer, so a registrar handed out earlier stays where it is when the vector grows.
    registrars.push_back(std::make_unique<PluginRegistrar>(key));
    return registrars.back().get();
}

QStringList PluginTable::registeredPlugins() const
{
    QStringList keys;
    for (const auto &registrar : registrars)
        keys << registrar->key();
    return keys;
}

QObject *PluginTable::publishedService(const QString &key) const
{
    const auto *registrar = find(key);
    // Null both for an unknown key and for a registrar that has published nothing.
    return registrar ? registrar->service() : nullptr;
}

PluginRegistrar *PluginTable::find(const QString &key) const
{
    for (const auto &registrar : registrars) {
        if (registrar->key() == key)
            return registrar.get();
    }
    return nullptr;
}

} // namespace krova
