#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

class QSettings;

namespace krova {

// The per-user persistent key-value store. Text and numbers are kept by key and
// read back with the type they were written with. Every operation completes
// before it returns; failures throw StoreError.
class KeyValueStore : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Opens the store on first use; later calls reuse the open store.
    virtual void open() = 0;

    // None when the key is absent or holds a value of another type.
    [[nodiscard]] virtual std::optional<QString> text(const QString &key) = 0;
    [[nodiscard]] virtual std::optional<double> number(const QString &key) = 0;

    virtual void setText(const QString &key, const QString &value) = 0;
    virtual void setNumber(const QString &key, double value) = 0;
    virtual void remove(const QString &key) = 0;
};

// QSettings in the platform's native per-user format. The file holds the device
// credential, so it and its folder are created owner-only before anything is
// written to them.
class SettingsStore final : public KeyValueStore
{
    Q_OBJECT
public:
    SettingsStore(
        const QString &organizationName, const QString &applicationName, QObject *parent = nullptr);
    ~SettingsStore() override;

    void open() override;
    [[nodiscard]] std::optional<QString> text(const QString &key) override;
    [[nodiscard]] std::optional<double> number(const QString &key) override;
    void setText(const QString &key, const QString &value) override;
    void setNumber(const QString &key, double value) override;
    void remove(const QString &key) override;

    // Where the store keeps its values; valid once open.
    [[nodiscard]] QString fileName() const;

private:
    QSettings &settings();
    void prepareOwnerOnlyFile();
    void commit(const QString &what);

    QString organization;
    QString application;
    std::unique_ptr<QSettings> openSettings;
    bool fileSecured = false;
};

} // namespace krova
