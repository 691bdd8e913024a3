/*
 * Plants files, folders, links and pipes in a temporary directory, runs the private storage
 * functions on them, and checks both the answer and what is left on disk. Tests with a _data twin
 * run once for each row of its table, and init() gives every run a new numbered pair of folders,
 * so no run sees another's leftovers. Modes and contents are read back through the small helpers
 * here, not through the functions under test. The umask belongs to the whole process, so a test
 * that changes it has to put it back. Rows that need a second owner are skipped unless the tests
 * run as root.
 */
#include "private_storage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace krova;

namespace {

// Anybody but the user running the tests.
constexpr uid_t stranger = 65534;

// POSIX calls take bytes in the file system's encoding. The result is a temporary, so its
// constData() may be used only within the same full expression, as the callers here do.
QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// The marker text keeps a file that cannot be opened apart from an empty one, so a comparison
// fails with a telling value. Links are followed.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// Creates with ordinary permissions and follows links, so tests that depend on a mode call chmod
// afterwards. Buffered bytes reach the disk when the local QFile is destroyed, before the caller
// goes on.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Looks at the name itself, so for a link it gives the link's own mode and not its target's. The
// mask 07777 keeps the set-id and sticky bits: a folder at 02700 does not pass for 0700. Gives -1
// when there is nothing at the path.
int modeOf(const QString &path)
{
    // The struct keyword is needed because a function named stat hides the type. The empty braces
    // zero the fields.
    struct stat info
    {
    };
    return ::lstat(native(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// Hidden and System are asked for so that dot files, pipes and dangling links are listed too; a
// stray entry of any kind then breaks the comparison.
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Changes the owner of the name itself, never of a link's target. False when the system refuses,
// as it does for a user without the privilege.
bool giveAway(const QString &path)
{
    return ::lchown(native(path).constData(), stranger, stranger) == 0;
}

} // namespace

// Lets the two enums travel through QVariant, which the test table's columns rely on. It has to
// stand at global scope and ahead of the first addColumn or QFETCH that uses them.
Q_DECLARE_METATYPE(krova::FolderState)
Q_DECLARE_METATYPE(krova::WritableByOthers)

class TestPrivateStorage : public QObject
{
    Q_OBJECT

    QTemporaryDir root;
    QString folder; // a private folder, fresh for each test
    QString elsewhere; // where a planted link leads

private slots:
    void init()
    {
        // The temporary directory lives as long as the test object, so the counter is what
        // separates one run from the next.
        static int run = 0;
        const QString base = root.filePath(QString::number(++run));
        folder = base + "/private";
        elsewhere = base + "/elsewhere";
        // Also creates base as the parent, so it has to come before the private folder is made.
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(makePrivateFolder(folder));
        ::umask(022);
    }

    void folderState_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<WritableByOthers>("rule");
        QTest::addColumn<FolderState>("state");
        QTest::addColumn<int>("mode"); // after the check; -1: left as it was

        const auto tighten = WritableByOthers::Tighten;
        const auto refuse = WritableByOthers::Refuse;
        QTest::addRow("absent") << "absent" << tighten << FolderState::Absent << -1;
        QTest::addRow("owner-only") << "0700" << refuse << FolderState::Usable << 0700;
        QTest::addRow("readable by others is made private")
            << "0755" << refuse << FolderState::Usable << 0700;
        // Octal 2700 grants others nothing, yet the set-group-id bit alone must go: 02700 becomes
        // 0700.
        QTest::addRow("set-group-id is dropped") << "2700" << refuse << FolderState::Usable << 0700;
        QTest::addRow("writable by the group, tightened")
            << "0770" << tighten << FolderState::Usable << 0700;
        // A refusal must not alter the folder, so the expected mode is the one it started with.
        QTest::addRow("writable by the group, refused")
            << "0770" << refuse << FolderState::Refused << 0770;
        QTest::addRow("writable by all, refused")
            << "0777" << refuse << FolderState::Refused << 0777;
        QTest::addRow("symbolic link to a folder of ours")
            << "link" << tighten << FolderState::Refused << -1;
        // With a slash at the end the system resolves the link and reports the folder behind it,
        // so a plain lstat of this path would not see a link.
        QTest::addRow("symbolic link, named with a slash at its end")
            << "link/" << tighten << FolderState::Refused << -1;
        QTest::addRow("dangling symbolic link")
            << "dangling" << tighten << FolderState::Refused << -1;
        QTest::addRow("a file") << "file" << tighten << FolderState::Refused << -1;
        QTest::addRow("another user's") << "stranger" << tighten << FolderState::Refused << 0755;
    }
    void folderState()
    {
        QFETCH(QString, setup);
        QFETCH(WritableByOthers, rule);
        QFETCH(FolderState, state);
        QFETCH(int, mode);

        // The row's name becomes part of the path, so a row name must not contain a slash. The
        // folder from init() is no use here, as some rows need nothing at the path.
        QString path = root.filePath(QStringLiteral("state %1").arg(QTest::currentDataTag()));
        if (setup.startsWith("link")) {
            // 0755 is looser than private, so tightening through the link would show up as 0700 in
            // the check below.
            QVERIFY(::chmod(native(elsewhere).constData(), 0755) == 0);
            QVERIFY(QFile::link(elsewhere, path));
            // Added only after the link exists, because the link has to be created under its bare
            // name.
            if (setup == "link/")
                path += u'/';
        } else if (setup == "dangling") {
            QVERIFY(QFile::link(elsewhere + "/nothing", path));
        } else if (setup == "file") {
            QVERIFY(writeFile(path, "planted"));
        } else if (setup != "absent") {
            QVERIFY(QDir().mkpath(path));
            const int bits = setup == "stranger" ? 0755 : setup.toInt(nullptr, 8);
            // The bits mkpath gives depend on the umask, so the exact mode is set separately.
            QVERIFY(::chmod(native(path).constData(), mode_t(bits)) == 0);
            if (setup == "stranger" && (::geteuid() != 0 || !giveAway(path)))
                QSKIP("giving a folder to another user needs root");
        }

        QCOMPARE(privateFolderState(path, rule), state);
        // Checked before makePrivateFolder runs, so the mode seen is the work of
        // privateFolderState alone.
        if (mode >= 0)
            QCOMPARE(modeOf(path), mode);
        // What a link leads to is never touched.
        if (setup.startsWith("link"))
            QCOMPARE(modeOf(elsewhere), 0755);
        // Only an absent folder is created, owner-only from the start.
        QCOMPARE(makePrivateFolder(path, rule), state != FolderState::Refused);
        if (setup == "absent")
            QCOMPARE(modeOf(path), 0700);
        if (setup == "file")
            QCOMPARE(readFile(path), QByteArray("planted"));
    }

    // A file is read or written only when it is a regular file of this user
    // in a private folder, and what a planted link leads to is left alone.
    void filesTheyCannotBe_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("done");

        const QStringList steps { "read", "append", "make", "replace" };
        for (const QString &step : steps) {
            // The link itself is replaced, as a new file always replaces whatever had its name.
            QTest::addRow("link to a file, %s", qPrintable(step))
                << "file link" << step << (step == "replace");
            // Even replace fails here: the new file would have to be created in a folder reached
            // through a link.
            QTest::addRow("folder is a link, %s", qPrintable(step))
                << "folder link" << step << false;
            // Replacing needs write access to the folder, not to the old file, so a stranger's
            // file can be replaced but not read, appended to or made.
            QTest::addRow("another user's file, %s", qPrintable(step))
                << "stranger" << step << (step == "replace");
            QTest::addRow("a pipe, %s", qPrintable(step)) << "pipe" << step << (step == "replace");
            // A rename cannot put a file over a folder, so this is the one entry inside the
            // private folder that replace fails on too.
            QTest::addRow("a folder, %s", qPrintable(step)) << "folder" << step << false;
        }
    }
    void filesTheyCannotBe()
    {
        QFETCH(QString, setup);
        QFETCH(QString, step);
        QFETCH(bool, done);

        const QString target = elsewhere + "/target";
        QVERIFY(writeFile(target, "theirs"));
        // Known content and a loose mode make both a write and a chmod through a link visible at
        // the end.
        QVERIFY(::chmod(native(target).constData(), 0644) == 0);
        QString path = folder + "/file";
        if (setup == "file link") {
            QVERIFY(QFile::link(target, path));
        } else if (setup == "folder link") {
            const QString linked = folder + "/linked";
            QVERIFY(QFile::link(elsewhere, linked));
            // Names the very same target, but by way of the linked folder.
            path = linked + "/target";
        } else if (setup == "stranger") {
            QVERIFY(writeFile(path, "theirs"));
            QVERIFY(::chmod(native(path).constData(), 0644) == 0);
            if (::geteuid() != 0 || !giveAway(path))
                QSKIP("giving a file to another user needs root");
        } else if (setup == "pipe") {
            QVERIFY(::mkfifo(native(path).constData(), 0600) == 0);
        } else if (setup == "folder") {
            QVERIFY(QDir().mkdir(path));
        }

        bool result = false;
        if (step == "read") {
            // A pipe nobody writes to must not hold the reader.
            result = readPrivateFile(path).has_value();
        } else if (step == "append") {
            AppendFile file;
            result = file.open(path);
            QCOMPARE(file.isOpen(), result);
            if (result)
                QVERIFY(file.append("ours"));
        } else if (step == "make") {
            result = makePrivateFile(path);
        } else {
            result = replacePrivateFile(path, "ours");
        }
        QCOMPARE(result, done);

        QCOMPARE(readFile(target), QByteArray("theirs"));
        QCOMPARE(modeOf(target), 0644);
        // In this table only replace rows expect success, which is why the content must be "ours"
        // whenever done is true.
        if (done) {
            QVERIFY(regularFileAt(path));
            QCOMPARE(readFile(path), QByteArray("ours"));
            QCOMPARE(modeOf(path), 0600);
        } else if (setup == "stranger") {
            QCOMPARE(readFile(path), QByteArray("theirs"));
            QCOMPARE(modeOf(path), 0644);
        }
        // Holds after failures as well: a replace that is turned down must not leave its partial
        // file behind.
        QVERIFY(!QFileInfo::exists(path + PartialFile::suffix));
    }

    // Whatever the process's umask, what is created is 0600, and what was
    // looser is tightened on first use.
    void filesAreOwnerOnly_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("existing"); // a 0644 file is there first
        for (const char *step : { "read", "append", "make", "replace", "partial" }) {
            // Reading creates nothing, so it has no row for a new file. The QByteArray makes this
            // a comparison of text and not of pointers.
            if (QByteArray(step) != "read")
                QTest::addRow("%s, new", step) << step << false;
            QTest::addRow("%s, loose file", step) << step << true;
        }
    }
    void filesAreOwnerOnly()
    {
        QFETCH(QString, step);
        QFETCH(bool, existing);
        const QString path = folder + "/file";
        if (existing) {
            QVERIFY(writeFile(path, "before"));
            QVERIFY(::chmod(native(path).constData(), 0644) == 0);
        }
        ::umask(0277); // would leave a new file without even its owner's write right

        // Under this umask a file opened with mode 0600 starts as 0400 (0600 & ~0277), so the 0600
        // expected below cannot come from the open call's mode alone.
        bool result = false;
        if (step == "read") {
            // An empty optional compares unequal to any value, so a failed read gives false here.
            result = readPrivateFile(path) == QByteArray("before");
        } else if (step == "append") {
            AppendFile file;
            result = file.open(path) && file.append("+");
        } else if (step == "make") {
            result = makePrivateFile(path);
        } else if (step == "replace") {
            result = replacePrivateFile(path, "after");
        } else {
            PartialFile part(path);
            result = part.write("after") && part.commit();
        }
        ::umask(022);
        // Verified only after the umask is back, since QVERIFY returns on failure. With 0277 still
        // set, init() would create its base folder as 0500 and, unless root, could put nothing
        // inside it.
        QVERIFY(result);
        QCOMPARE(modeOf(path), 0600);
    }

    void appendFileKeepsWhatWasThere()
    {
        const QString path = folder + "/log";
        {
            AppendFile file;
            QVERIFY(file.open(path));
            QVERIFY(file.append("one\n"));
            QVERIFY(file.flush());
        }
        AppendFile file;
        QVERIFY(file.open(path));
        QVERIFY(file.append("two\n"));
        // Read while the file is still open and without a flush, so appended bytes must already be
        // visible to other readers.
        QCOMPARE(readFile(path), QByteArray("one\ntwo\n"));
        QVERIFY(file.truncate());
        QVERIFY(file.append("three\n"));
        // Writing has to restart at offset 0. Carrying on at the old offset of 8 would leave eight
        // zero bytes before "three".
        QCOMPARE(readFile(path), QByteArray("three\n"));
        file.close();
        QVERIFY(!file.isOpen());
        QVERIFY(!file.append("four\n"));
    }

    // Until it is committed, the old file stays whole where it was, and a
    // partial file that is not committed leaves nothing behind.
    void partialFileCommitsWholeOrNothing_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addRow("committed") << "commit";
        QTest::addRow("discarded") << "discard";
        QTest::addRow("dropped") << "drop";
        QTest::addRow("committed after a discard") << "discard, commit";
    }
    void partialFileCommitsWholeOrNothing()
    {
        QFETCH(QString, end);
        const QString path = folder + "/video";
        QVERIFY(writeFile(path, "old"));
        // An earlier run's leftover, longer than what comes now.
        QVERIFY(writeFile(path + PartialFile::suffix, QByteArray(10'000, 'x')));
        // Opened before the commit, so it keeps hold of the old file whatever the name refers to
        // later.
        QFile reader(path);
        QVERIFY(reader.open(QIODevice::ReadOnly));

        {
            PartialFile part(path);
            QVERIFY(part.isOpen());
            QVERIFY(part.write("new "));
            QVERIFY(part.write("bytes"));
            QCOMPARE(readFile(path), QByteArray("old"));
            // The 10,000 leftover bytes must be cut off first, or the nine new ones would be
            // followed by old x's.
            QCOMPARE(readFile(path + PartialFile::suffix), QByteArray("new bytes"));
            if (end.startsWith("discard")) {
                part.discard();
                QVERIFY(!part.isOpen());
            }
            // "discard, commit" takes both branches, and its commit must return false. "drop"
            // takes neither and leaves the cleanup to the destructor.
            if (end.endsWith("commit"))
                QCOMPARE(part.commit(), end == "commit");
        }

        QCOMPARE(entries(folder), QStringList { "video" });
        QCOMPARE(readFile(path), QByteArray(end == "commit" ? "new bytes" : "old"));
        // Replaced by a rename, never rewritten in place: a reader of the old
        // file still reads all of it.
        QCOMPARE(reader.readAll(), QByteArray("old"));
    }

    // A folder renamed away while the file was written, with a link put in its
    // place, does not lead the file elsewhere.
    void partialFileStaysInItsFolder()
    {
        const QString moved = folder + " moved";
        PartialFile part(folder + "/video");
        QVERIFY(part.write("bytes"));
        QVERIFY(QDir().rename(folder, moved));
        QVERIFY(QFile::link(elsewhere, folder));
        // Looking the folder up by path again would go through the new link and put the video in
        // elsewhere.
        QVERIFY(part.commit());
        QCOMPARE(readFile(moved + "/video"), QByteArray("bytes"));
        QCOMPARE(entries(elsewhere), QStringList());
    }

    void partialFileNeedsAPrivateFolder_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addRow("absent") << "absent";
        QTest::addRow("symbolic link") << "link";
    }
    void partialFileNeedsAPrivateFolder()
    {
        QFETCH(QString, setup);
        const QString path = root.filePath(QStringLiteral("partial %1").arg(setup));
        if (setup == "link")
            QVERIFY(QFile::link(elsewhere, path));
        PartialFile part(path + "/video");
        QVERIFY(!part.isOpen());
        // A partial file that never opened must answer false to each call, so callers may check
        // just the last one.
        QVERIFY(!part.write("bytes"));
        QVERIFY(!part.commit());
        QCOMPARE(entries(elsewhere), QStringList());
        QVERIFY(!replacePrivateFile(path + "/video", "bytes"));
        QCOMPARE(entries(elsewhere), QStringList());
    }

    void identities()
    {
        const QString file = folder + "/file";
        const QString link = folder + "/link";
        QVERIFY(writeFile(file, "x"));
        QVERIFY(QFile::link(file, link));
        QVERIFY(QFile::link(folder + "/nothing", folder + "/dangling"));

        QVERIFY(isPresent(file));
        QVERIFY(isPresent(link));
        // Presence is about the name itself: a dangling link counts although its target does not
        // exist.
        QVERIFY(isPresent(folder + "/dangling"));
        QVERIFY(!isPresent(folder + "/nothing"));

        const std::optional<FileIdentity> found = regularFileAt(file);
        QVERIFY(found);
        // The link leads to a regular file but is not one itself, so it gets no identity.
        QVERIFY(!regularFileAt(link));
        QVERIFY(!regularFileAt(folder));
        QVERIFY(replacePrivateFile(file, "y"));
        // The content has the same length, so size could not tell the two apart; the identity must
        // differ because a new file took over the name.
        QVERIFY(regularFileAt(file) != found);
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc file is included because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestPrivateStorage)
#include "tst_private_storage.moc"
