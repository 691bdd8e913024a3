#include "disk_queue.h"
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
    DiskQueue disk;

    // The store a player starting now would read.
    ProgramPtr loadAtStart(const QByteArray &tag)
    {
        disk.drain();
        return ProgramStore(folder, disk).load(tag);
    }
    void writeStored(const QByteArray &content)
    {
        disk.drain();
        QVERIFY(QDir().mkpath(folder));
        QFile file(ProgramStore(folder, disk).filePath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(content), content.size());
    }

private slots:
    void init()
    {
        static int run = 0;
        folder = root.filePath(QStringLiteral("data %1/player").arg(++run));
    }

    // The program comes back for the token it was fetched with, and for no other.
    void keptForItsTokenOnly()
    {
        ProgramStore store(folder, disk);
        QVERIFY(!store.load("tag-1"));
        store.save(program(7), "tag-1");
        const ProgramPtr loaded = loadAtStart("tag-1");
        QVERIFY(loaded);
        QCOMPARE(loaded->revision().toDouble(), 7.0);
        QCOMPARE(loaded->items().size(), 1);
        QCOMPARE(loaded->items()[0]->id(), QString("a"));
        QVERIFY(!loadAtStart("tag-2"));
        QVERIFY(!loadAtStart(""));
        QCOMPARE(modeOf(folder), 0700);
        QCOMPARE(modeOf(store.filePath()), 0600);

        store.save(program(8), "tag-2");
        QVERIFY(!loadAtStart("tag-1"));
        QCOMPARE(loadAtStart("tag-2")->revision().toDouble(), 8.0);
        store.clear();
        QVERIFY(!store.load("tag-2"));
        QVERIFY(!loadAtStart("tag-2"));
    }

    // A slow card holds up no save and no clear: they reach the disk in the
    // order asked, and the store answers what was asked last meanwhile.
    void writesWaitForTheDiskInOrder()
    {
        DiskQueue held(DiskQueue::Mode::Manual);
        ProgramStore store(folder, held);
        store.save(program(1), "tag-1");
        store.save(program(2), "tag-1");
        QCOMPARE(store.load("tag-1")->revision().toDouble(), 2.0);
        QVERIFY(!QFileInfo::exists(store.filePath()));
        QCOMPARE(held.runPending(), 2);
        QCOMPARE(ProgramStore(folder, held).load("tag-1")->revision().toDouble(), 2.0);

        store.clear();
        store.save(program(3), "tag-1");
        store.clear();
        QVERIFY(!store.load("tag-1"));
        QCOMPARE(ProgramStore(folder, held).load("tag-1")->revision().toDouble(), 2.0);
        QCOMPARE(held.runPending(), 3);
        QVERIFY(!QFileInfo::exists(store.filePath()));
    }

    // What a player of the previous version wrote plays, within the limits
    // that a program answer has.
    void storedProgramsObeyTheLimits_data()
    {
        QTest::addColumn<int>("items");
        QTest::addColumn<qint64>("padding");
        QTest::addColumn<bool>("played");
        const int most = int(ProgramLimits::maxItems);
        QTest::addRow("as many items as an answer may hold") << most << qint64(0) << true;
        QTest::addRow("one item more") << most + 1 << qint64(0) << false;
        QTest::addRow("a file far larger than an answer may be")
            << 1 << ProgramLimits::maxBytes * 2 << false;
    }
    void storedProgramsObeyTheLimits()
    {
        QFETCH(int, items);
        QFETCH(qint64, padding);
        QFETCH(bool, played);
        Json list = Json::array();
        for (int i = 0; i < items; ++i)
            list.push_back(Json { { "id", std::to_string(i) } });
        const Json stored { { "tag", "tag-1" },
            { "program",
                { { "revision", 9 }, { "items", list },
                    { "pad", std::string(size_t(padding), 'x') } } } };
        writeStored(QByteArray::fromStdString(stored.dump()));
        const ProgramPtr loaded = loadAtStart("tag-1");
        QCOMPARE(bool(loaded), played);
        if (played)
            QCOMPARE(loaded->items().size(), items);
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
        ProgramStore(folder, disk).save(program(1), "tag-1");
        writeStored(content);
        QVERIFY(!loadAtStart("tag-1"));
        ProgramStore(folder, disk).save(program(2), "tag-1");
        QCOMPARE(loadAtStart("tag-1")->revision().toDouble(), 2.0);
    }

    void folderThatIsALinkIsNotUsed()
    {
        const QString elsewhere = root.filePath("elsewhere folder");
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QDir().mkpath(QFileInfo(folder).path()));
        QVERIFY(QFile::link(elsewhere, folder));
        ProgramStore store(folder, disk);
        store.save(program(5), "tag-1");
        QVERIFY(!loadAtStart("tag-1"));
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
        ProgramStore store(folder, disk);
        QVERIFY(QFile::link(elsewhere, store.filePath()));
        QVERIFY(!store.load("tag-1"));
        store.save(program(4), "tag-1");
        disk.drain();
        QVERIFY(!QFileInfo(store.filePath()).isSymLink());
        QVERIFY(target.open(QIODevice::ReadOnly));
        QCOMPARE(target.readAll(), QByteArray("{\"tag\":\"tag-1\",\"program\":{\"revision\":3}}"));
        QCOMPARE(loadAtStart("tag-1")->revision().toDouble(), 4.0);
    }
};

QTEST_GUILESS_MAIN(TestProgramStore)
#include "tst_program_store.moc"
