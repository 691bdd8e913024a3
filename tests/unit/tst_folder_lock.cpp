#include "folder_lock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

using namespace krova;

// The lock itself; tst_player_process starts a second player beside a first.
class TestFolderLock : public QObject
{
    Q_OBJECT

    QTemporaryDir root;

private slots:
    // One holder at a time; the next one finds out who, and takes the folder
    // as soon as the first lets it go.
    void oneHolderAtATime()
    {
        const QString folder = root.filePath(QStringLiteral("one/data"));
        auto first = std::make_unique<FolderLock>(folder);
        QCOMPARE(first->state(), FolderLock::State::Held);
        struct stat info
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 0777), 0700);

        FolderLock second(folder);
        QCOMPARE(second.state(), FolderLock::State::Taken);
        QCOMPARE(second.holder(), qint64(::getpid()));

        first.reset();
        FolderLock third(folder);
        QCOMPARE(third.state(), FolderLock::State::Held);
    }

    // What a crashed player left behind is only a file: it takes nothing.
    void aLeftoverLockFileTakesNothing()
    {
        const QString folder = root.filePath(QStringLiteral("leftover"));
        QVERIFY(QDir().mkpath(folder));
        QFile left(QDir(folder).filePath(FolderLock::fileName));
        QVERIFY(left.open(QIODevice::WriteOnly));
        QVERIFY(left.write("99999999\n") > 0);
        left.close();
        FolderLock lock(folder);
        QCOMPARE(lock.state(), FolderLock::State::Held);
    }

    // Neither a folder that is a link nor a lock file that is one is used.
    void linksAreNotFollowed_data()
    {
        QTest::addColumn<bool>("folderIsLink");
        QTest::addRow("folder") << true;
        QTest::addRow("lock file") << false;
    }
    void linksAreNotFollowed()
    {
        QFETCH(bool, folderIsLink);
        const QString base = root.filePath(folderIsLink ? "folder link" : "file link");
        const QString elsewhere = base + " target";
        QVERIFY(QDir().mkpath(elsewhere));
        const QString folder = base + "/data";
        if (folderIsLink) {
            QVERIFY(QDir().mkpath(base));
            QVERIFY(QFile::link(elsewhere, folder));
        } else {
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(
                QFile::link(elsewhere + "/planted", QDir(folder).filePath(FolderLock::fileName)));
        }
        FolderLock lock(folder);
        QCOMPARE(lock.state(), FolderLock::State::Unavailable);
        QVERIFY(!lock.problem().isEmpty());
        QVERIFY(QDir(elsewhere).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestFolderLock)
#include "tst_folder_lock.moc"
