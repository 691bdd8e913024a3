#pragma once

#include <QString>
#include <QtGlobal>

namespace krova {

// A folder for one process at a time: an exclusive lock (flock) on a file in
// it, held while the object lives and let go by the kernel however the
// process ends, so a lock left by a crash never stands in the way. The file
// says which process holds it. The folder is made private first (see
// private_storage.h). One thread.
class FolderLock
{
public:
    static inline const QString fileName = QStringLiteral("krova_player.lock");

    enum class State
    {
        // This process holds the folder.
        Held,
        // Another process does (holder() may say which).
        Taken,
        // The folder or its lock file cannot be used (problem() says why).
        Unavailable
    };

    // Tries once, without waiting.
    explicit FolderLock(const QString &folder);
    ~FolderLock();
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

    [[nodiscard]] State state() const { return current; }
    // The process id the lock file names; 0 when it names none.
    [[nodiscard]] qint64 holder() const { return holderPid; }
    [[nodiscard]] const QString &problem() const { return why; }

private:
    int fd = -1;
    State current = State::Unavailable;
    qint64 holderPid = 0;
    QString why;
};

} // namespace krova
