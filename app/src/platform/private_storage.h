#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <optional>

namespace krova {

// Storage only this user may read, for what the player keeps about its device
// and its media. A private folder is a folder of this user, mode 0700, and
// not a symbolic link; a private file is a regular file of this user, mode
// 0600, in such a folder, and never reached through a symbolic link in its own
// name or its folder's. Nothing here throws: every step says whether it
// worked, and a step that did not leaves nothing half done behind.

enum class FolderState
{
    Absent,
    Usable,
    Refused
};

// What becomes of a folder of this user that others could write in. Whatever
// they planted there stays, so a folder whose files are handed on by name (to
// the video player) refuses it; one whose files are only ever opened here, as
// private files, is made owner-only.
enum class WritableByOthers
{
    Tighten,
    Refuse
};

// The folder as it is now: absent; usable (made owner-only if others could
// read it); or refused: a symbolic link, not a folder, another user's, or one
// that cannot be made owner-only.
[[nodiscard]] FolderState privateFolderState(
    const QString &folder, WritableByOthers rule = WritableByOthers::Tighten);
// Creates `folder` owner-only from the start, and what leads to it with the
// usual modes, unless it is there; whether it is usable then.
[[nodiscard]] bool makePrivateFolder(
    const QString &folder, WritableByOthers rule = WritableByOthers::Tighten);

struct FileIdentity
{
    quint64 device = 0;
    quint64 inode = 0;
    bool operator==(const FileIdentity &) const = default;
};

// Whether anything has `path` as its name, a symbolic link included, whatever
// it points to.
[[nodiscard]] bool isPresent(const QString &path);
// The file named `path` when it is a regular file itself; a symbolic link does
// not count, whatever it points to.
[[nodiscard]] std::optional<FileIdentity> regularFileAt(const QString &path);

// Creates the private file empty if it is absent, and makes it owner-only if
// it was not; false when it cannot be a private file.
[[nodiscard]] bool makePrivateFile(const QString &path);
// The whole private file; none when it is absent, cannot be a private file, or
// cannot be read. Makes it owner-only if it was not.
[[nodiscard]] std::optional<QByteArray> readPrivateFile(const QString &path);
// The last `maxBytes` of the private file, or all of it when it is no longer
// (`whole`); otherwise as readPrivateFile.
struct FileTail
{
    QByteArray bytes;
    bool whole = true;
};
[[nodiscard]] std::optional<FileTail> readPrivateFileTail(const QString &path, qint64 maxBytes);
// Replaces the private file with `content` through a PartialFile; whether
// `content` is now the file.
bool replacePrivateFile(const QString &path, const QByteArray &content);

// A private file open for appending. Closed when it goes. One thread at a time.
class AppendFile
{
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile &) = delete;
    AppendFile &operator=(const AppendFile &) = delete;

    // Opens `path` at its end, created owner-only if absent; false, and
    // nothing open, when it cannot be a private file.
    bool open(const QString &path);
    [[nodiscard]] bool isOpen() const { return fd >= 0; }
    // All of `bytes`, through short writes and interruptions.
    bool append(const QByteArray &bytes);
    // Empties the file.
    bool truncate();
    // Puts what was appended on disk.
    bool flush();
    void close();

private:
    int fd = -1;
};

// A private file written piece by piece under a temporary name beside where it
// goes (`path` + `suffix`), and put in its place in one step: a power cut
// leaves what was there before or the whole new file, never a mix or a part.
// Until it is committed, it is removed when it goes; it is closed on every
// path. One thread at a time.
class PartialFile
{
public:
    static inline const QString suffix = QStringLiteral(".part");

    // Begins the temporary file afresh, owner-only, whatever an earlier run
    // left under its name. Not open when the folder is not a private one.
    explicit PartialFile(const QString &path);
    ~PartialFile();
    PartialFile(const PartialFile &) = delete;
    PartialFile &operator=(const PartialFile &) = delete;

    [[nodiscard]] bool isOpen() const { return fd >= 0; }
    // All of `bytes`, through short writes and interruptions.
    bool write(const QByteArray &bytes);
    // Puts what was written on disk. commit() does it too; for a large file it
    // is worth calling first on a worker thread, since it waits for the disk.
    bool flush();
    // Flushed, closed and renamed over `path`, and the rename flushed; whether
    // the file is now at `path`. When it is not, nothing is left of it.
    bool commit();
    // Closes and removes what was written.
    void discard();
    // A name that opens what was written so far for reading, wherever the
    // folder has gone meanwhile; empty when the file is not open.
    [[nodiscard]] QString contentsPath() const;

private:
    int folder = -1; // where the file began, even if the folder's name now leads elsewhere
    int fd = -1;
    QByteArray name;
    QByteArray temporary;
};

} // namespace krova
