#include "program_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

using namespace krova;
using Json = nlohmann::json;

namespace {

ProgramPtr program(int revision)
{
    return Program::fromJson(Json { { "revision", revision },
        { "items",
            Json::array({ Json { { "id", "a" }, { "type", "IMAGE" }, { "src", "/media/a.png" },
                { "durationMs", 5000 } } }) } });
}

int modeOf(const QString &path)
{
    struct stat info
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

} // namespace

class TestProgramStore : public QObject
{
    Q_OBJECT

    QTemporaryDir root;
    QString folder;

private slots:
    void init()
    {
        static int run = 0;
        folder = root.filePath(QStringLiteral("data %1/player").arg(++run));
    }

    // The program comes back for the token it was fetched with, and for no other.
    void keptForItsTokenOnly()
    {
        ProgramStore store(folder);
        QVERIFY(!store.load("tag-1"));
        store.save(*program(7), "tag-1");
        const ProgramPtr loaded = ProgramStore(folder).load("tag-1");
        QVERIFY(loaded);
        QCOMPARE(loaded->revision().toDouble(), 7.0);
        QCOMPARE(loaded->items().size(), 1);
        QCOMPARE(loaded->items()[0]->id(), QString("a"));
        QVERIFY(!store.load("tag-2"));
        QVERIFY(!store.load(""));
        QCOMPARE(modeOf(folder), 0700);
        QCOMPARE(modeOf(store.filePath()), 0600);

        store.save(*program(8), "tag-2");
        QVERIFY(!store.load("tag-1"));
        QCOMPARE(store.load("tag-2")->revision().toDouble(), 8.0);
        store.clear();
        QVERIFY(!store.load("tag-2"));
    }

    // What cannot be read as a stored program is no program, never a failure.
    void unreadableFilesGiveNoProgram_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addRow("empty") << QByteArray();
        QTest::addRow("cut short") << QByteArray("{\"tag\":\"tag-1\",\"program\":{\"revi");
        QTest::addRow("not an object") << QByteArray("[1,2]");
        QTest::addRow("program of the wrong shape")
            << QByteArray("{\"tag\":\"tag-1\",\"program\":{\"items\":\"none\"}}");
    }
    void unreadableFilesGiveNoProgram()
    {
        QFETCH(QByteArray, content);
        ProgramStore store(folder);
        store.save(*program(1), "tag-1");
        QFile file(store.filePath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        QVERIFY(!store.load("tag-1"));
        store.save(*program(2), "tag-1");
        QCOMPARE(store.load("tag-1")->revision().toDouble(), 2.0);
    }

    void folderThatIsALinkIsNotUsed()
    {
        const QString elsewhere = root.filePath("elsewhere folder");
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QDir().mkpath(QFileInfo(folder).path()));
        QVERIFY(QFile::link(elsewhere, folder));
        ProgramStore store(folder);
        store.save(*program(5), "tag-1");
        QVERIFY(!store.load("tag-1"));
        QVERIFY(QDir(elsewhere).isEmpty());
        QCOMPARE(modeOf(elsewhere), 0755);
    }

    void linksAreNotFollowed()
    {
        const QString elsewhere = root.filePath("elsewhere.json");
        QFile target(elsewhere);
        QVERIFY(target.open(QIODevice::WriteOnly));
        target.write("{\"tag\":\"tag-1\",\"program\":{\"revision\":3}}");
        target.close();
        QVERIFY(QDir().mkpath(folder));
        ProgramStore store(folder);
        QVERIFY(QFile::link(elsewhere, store.filePath()));
        QVERIFY(!store.load("tag-1"));
        store.save(*program(4), "tag-1");
        QVERIFY(!QFileInfo(store.filePath()).isSymLink());
        QVERIFY(target.open(QIODevice::ReadOnly));
        QCOMPARE(target.readAll(), QByteArray("{\"tag\":\"tag-1\",\"program\":{\"revision\":3}}"));
        QCOMPARE(store.load("tag-1")->revision().toDouble(), 4.0);
    }
};

QTEST_GUILESS_MAIN(TestProgramStore)
#include "tst_program_store.moc"
