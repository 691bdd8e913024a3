/*
 * Keeps values in one QSettings object, made on first use and reached through settings(), which
 * opens it when needed. Reads turn a missing or unusable value into none. A write first makes the
 * file private, then changes the value, then calls commit(), which syncs it and throws StoreError
 * on failure. The order matters: the value must not reach a file that others can read.
 */
#include "key_value_store.h"

#include "errors.h"
#include "private_storage.h"

#include <QFileInfo>
#include <QSettings>

namespace krova {

namespace {

[[noreturn]] void fail(const QString &what)
{
    throw StoreError(what.toStdString());
}

} // namespace

SettingsStore::SettingsStore(
    const QString &organizationName, const QString &applicationName, QObject *parent)
    : KeyValueStore(parent)
    , organization(organizationName)
    , application(applicationName)
{ }

SettingsStore::~SettingsStore() = default;

void SettingsStore::open()
{
    if (openSettings)
        return;
    auto settings = std::make_unique<QSettings>(
        QSettings::NativeFormat, QSettings::UserScope, organization, application);
    if (settings->status() == QSettings::AccessError)
        fail(QStringLiteral("cannot read the settings file %1").arg(settings->fileName()));
    // Kept only after the status check, so a failed open leaves the store closed and the next call
    // tries again.
    openSettings = std::move(settings);
}

QSettings &SettingsStore::settings()
{
    open();
    return *openSettings;
}

QString SettingsStore::fileName() const
{
    return openSettings ? openSettings->fileName() : QString();
}

std::optional<QString> SettingsStore::text(const QString &key)
{
    const QVariant value = settings().value(key);
    // An absent key gives an invalid QVariant, whose type is not QString either, so it also ends
    // here.
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

std::optional<double> SettingsStore::number(const QString &key)
{
    const QVariant value = settings().value(key);
    if (value.typeId() == QMetaType::Double)
        return value.toDouble();
    // The text-based native format hands numbers back as text.
    if (value.typeId() == QMetaType::QString) {
        bool ok = false;
        const double parsed = value.toString().toDouble(&ok);
        if (ok)
            return parsed;
    }
    return std::nullopt;
}

void SettingsStore::setText(const QString &key, const QString &value)
{
    prepareOwnerOnlyFile();
    settings().setValue(key, value);
    commit(QStringLiteral("write %1").arg(key));
}

void SettingsStore::setNumber(const QString &key, double value)
{
    prepareOwnerOnlyFile();
    settings().setValue(key, value);
    commit(QStringLiteral("write %1").arg(key));
}

void SettingsStore::remove(const QString &key)
{
    // An absent key returns before the file is prepared or synced.
    if (!settings().contains(key))
        return;
    prepareOwnerOnlyFile();
    settings().remove(key);
    commit(QStringLiteral("remove %1").arg(key));
}

void SettingsStore::commit(const QString &what)
{
    // Without sync(), QSettings would write later from the event loop, and a failure would come
    // too late for the caller to learn of it.
    openSettings->sync();
    if (openSettings->status() != QSettings::NoError)
        fail(QStringLiteral("cannot %1 in %2").arg(what, openSettings->fileName()));
}

// QSettings creates missing folders and files with the process umask, which
// would leave the credential world-readable. Create both owner-only first; the
// atomic rewrites QSettings does later keep the existing file's permissions.
void SettingsStore::prepareOwnerOnlyFile()
{
    if (fileSecured)
        return;
    const QFileInfo file(settings().fileName());
    // Refused too when either is a symbolic link or another user's.
    if (!makePrivateFolder(file.absolutePath()))
        fail(QStringLiteral("cannot make %1 a folder only this user may enter")
                 .arg(file.absolutePath()));
    if (!makePrivateFile(file.absoluteFilePath()))
        fail(QStringLiteral("cannot make %1 a file only this user may read")
                 .arg(file.absoluteFilePath()));
    // Set only after both steps succeed, so a write that failed here is checked again next time.
    fileSecured = true;
}

} // namespace krova
