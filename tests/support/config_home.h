#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace krova::test {

// QSettings fixes its per-user folder on first use, so a test program gets one
// private configuration folder, set before anything reads it. Include this in
// one source file of the test program only.
inline QTemporaryDir &configHome()
{
    static QTemporaryDir dir;
    return dir;
}

inline QString settingsFolder()
{
    return configHome().path() + QStringLiteral("/krova");
}

// The data folder (the play journal) goes with it.
inline void useTemporaryConfigHome()
{
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome().path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(configHome().path() + QStringLiteral("/data")));
}

namespace {
Q_CONSTRUCTOR_FUNCTION(useTemporaryConfigHome)
}

} // namespace krova::test
