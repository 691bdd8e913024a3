#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

namespace krova {

// What one platform plug-in receives when it registers: a place to publish the
// service object through which the app reaches the native side.
class PluginRegistrar : public QObject
{
    Q_OBJECT
public:
    explicit PluginRegistrar(const QString &key, QObject *parent = nullptr);

    [[nodiscard]] QString key() const { return registrationKey; }

    // Takes ownership of the service; a second publish replaces the first.
    void publish(std::unique_ptr<QObject> service);
    [[nodiscard]] QObject *service() const { return ownedService.get(); }

private:
    QString registrationKey;
    std::unique_ptr<QObject> ownedService;
};

// Hands out one registrar per plug-in key and remembers the order in which
// plug-ins asked for them.
class PluginRegistry
{
public:
    virtual ~PluginRegistry() = default;

    // Returns the registrar for `key`, creating it on first request.
    virtual PluginRegistrar *registrarForPlugin(const QString &key) = 0;

    [[nodiscard]] virtual QStringList registeredPlugins() const = 0;
    [[nodiscard]] virtual QObject *publishedService(const QString &key) const = 0;
};

// The registry that the engine view keeps for the life of the process.
class PluginTable final : public PluginRegistry
{
public:
    PluginRegistrar *registrarForPlugin(const QString &key) override;
    [[nodiscard]] QStringList registeredPlugins() const override;
    [[nodiscard]] QObject *publishedService(const QString &key) const override;

private:
    [[nodiscard]] PluginRegistrar *find(const QString &key) const;

    std::vector<std::unique_ptr<PluginRegistrar>> registrars;
};

} // namespace krova
