#include "key_value_store.h"

#include "errors.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krova {

namespace {

[[noreturn]] void fail(const QString &what)
{
    throw StoreError(what.toStdString());
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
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
    if (!settings().contains(key))
        return;
    prepareOwnerOnlyFile();
    settings().remove(key);
    commit(QStringLiteral("remove %1").arg(key));
}

void SettingsStore::commit(const QString &what)
{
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
    const QString folder = file.absolutePath();
    const QByteArray folderPath = QFile::encodeName(folder);
    if (!QDir().mkpath(QFileInfo(folder).absolutePath()))
        fail(QStringLiteral("cannot create %1").arg(QFileInfo(folder).absolutePath()));
    if (::mkdir(folderPath.constData(), 0700) != 0 && errno != EEXIST)
        fail(QStringLiteral("cannot create %1: %2").arg(folder, systemError()));
    if (::chmod(folderPath.constData(), 0700) != 0)
        fail(QStringLiteral("cannot restrict %1: %2").arg(folder, systemError()));

    const QByteArray filePath = QFile::encodeName(file.absoluteFilePath());
    const int fd = ::open(filePath.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        fail(QStringLiteral("cannot create %1: %2").arg(file.absoluteFilePath(), systemError()));
    const bool restricted = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!restricted)
        fail(QStringLiteral("cannot restrict %1: %2").arg(file.absoluteFilePath(), systemError()));
    fileSecured = true;
}

} // namespace krova
