#pragma once

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

namespace krova::test {

// The web profile keeps its storage and cache on disk and the controller prunes
// the media cache: all of it goes to folders of this test run, set before
// anything reads them. Include this in one source file of the test program only.
inline QTemporaryDir &privateHome()
{
    static QTemporaryDir dir;
    return dir;
}

inline void usePrivateFolders()
{
    const QByteArray home = QFile::encodeName(privateHome().path());
    qputenv("XDG_DATA_HOME", home + "/data");
    qputenv("XDG_CACHE_HOME", home + "/cache");
}

namespace {
Q_CONSTRUCTOR_FUNCTION(usePrivateFolders)
}

} // namespace krova::test
