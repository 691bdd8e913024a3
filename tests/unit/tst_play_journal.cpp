#include "disk_queue.h"
#include "play_journal.h"
#include "support/manual_scheduler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using namespace krova;
using namespace krova::test;
using namespace std::chrono_literals;

namespace {

// The id "a" becomes the media id "m-a", the form the expected lists use. Passing std::nullopt
// makes an event with no duration, which the journal must keep distinct from a number.
PlayEvent playEvent(const QString &id, qint64 micros, std::optional<qint64> durationMs = 10'000)
{
    return PlayEvent { "m-" + id, "N " + id, "IMAGE", PlayTime(std::chrono::microseconds(micros)),
        durationMs };
}

QStringList ids(const QList<JournalEntry> &entries)
{
    QStringList result;
    for (const JournalEntry &entry : entries)
        result.append(entry.event.mediaId);
    return result;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(bytes) == bytes.size();
}

// lstat looks at a link itself and not at its target, so a link left in place would not pass for
// the file behind it. A failed call gives -1, which equals no permission value.
int modeOf(const QString &path)
{
    struct stat info
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

} // namespace

class TestPlayJournal : public QObject
{
    Q_OBJECT

    QTemporaryDir root;
    ManualScheduler clock;
    // Runs what the journals gave it only when a test says so.
    DiskQueue disk { DiskQueue::Mode::Manual };
    QString folder;

    // What a run leaves behind: the two events "a" and "b", on disk.
    void leaveTwoEvents()
    {
        {
            PlayJournal journal(folder, clock, disk);
            journal.append(playEvent("a", 1), "tag");
            journal.append(playEvent("b", 2), "tag");
        }
        disk.runPending();
    }

private slots:
    void init()
    {
        static int run = 0;
        folder = root.filePath(QStringLiteral("data %1/journal").arg(++run));
    }
    void cleanup() { disk.runPending(); }

    void eventsSurviveARestartUntilRetired()
    {
        {
            PlayJournal journal(folder, clock, disk);
            journal.append(playEvent("a", 1'740'810'600'123'456), tokenTagOf("token-1"));
            journal.append(playEvent("b", 2, std::nullopt), tokenTagOf("token-1"));
            journal.append(playEvent("c", 3), tokenTagOf("token-2"));
        }
        disk.runPending();
        PlayJournal reopened(folder, clock, disk);
        const QList<JournalEntry> kept = reopened.oldest(10);
        QCOMPARE(ids(kept), QStringList({ "m-a", "m-b", "m-c" }));
        QCOMPARE(kept[0].event.playedAt.time_since_epoch().count(), 1'740'810'600'123'456);
        QCOMPARE(kept[0].event.name, QString("N a"));
        QCOMPARE(kept[0].event.kind, QString("IMAGE"));
        QCOMPARE(kept[0].event.durationMs, std::optional<qint64>(10'000));
        QCOMPARE(kept[1].event.durationMs, std::nullopt);
        QCOMPARE(kept[0].tokenTag, tokenTagOf("token-1"));
        QCOMPARE(kept[2].tokenTag, tokenTagOf("token-2"));
        QVERIFY(kept[0].seq < kept[1].seq && kept[1].seq < kept[2].seq);
        // The token itself is not written anywhere.
        QVERIFY(!readAll(reopened.filePath()).contains("token-1"));

        reopened.removeThrough(kept[1].seq);
        reopened.append(playEvent("d", 4), "tag");
        QCOMPARE(ids(reopened.oldest(10)), QStringList({ "m-c", "m-d" }));
        const quint64 lastSeq = reopened.oldest(10).last().seq;
        QVERIFY(lastSeq > kept[2].seq);

        // Retiring everything empties the file; numbers go on rising.
        reopened.removeThrough(lastSeq);
        disk.runPending();
        QCOMPARE(QFileInfo(reopened.filePath()).size(), 0);
        {
            PlayJournal again(folder, clock, disk);
            QVERIFY(again.isEmpty());
            again.append(playEvent("e", 5), "tag");
        }
        disk.runPending();
        PlayJournal last(folder, clock, disk);
        QCOMPARE(ids(last.oldest(10)), QStringList({ "m-e" }));
    }

    // A power cut can leave the last line half written, or as garbage; every
    // line before it is kept, and what is written next is not glued to it.
    // A bad line further up costs only itself, and lines numbered out of turn
    // (two players once wrote the same file) are kept in the order written.
    // Only a file without a single journal line is set aside.
    void damagedFiles_data()
    {
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<bool>("wholeFile");
        QTest::addColumn<QStringList>("kept");
        QTest::addRow("last line cut short") << QByteArray("{\"seq\":3,\"tag\":\"tag\",\"medi")
                                             << false << QStringList({ "m-a", "m-b" });
        QTest::addRow("last line garbage")
            << QByteArray("\0\0\0\0\n", 5) << false << QStringList({ "m-a", "m-b" });
        QTest::addRow("broken line before a good one")
            << QByteArray("{\"seq\":\n{\"doneThrough\":1}\n") << false << QStringList({ "m-b" });
        QTest::addRow("record of the wrong shape")
            << QByteArray("{\"seq\":\"three\"}\n{\"doneThrough\":1}\n") << false
            << QStringList({ "m-b" });
        QTest::addRow("numbers repeated by a second writer")
            << QByteArray("{\"seq\":1,\"tag\":\"tag\",\"mediaId\":\"m-x\",\"name\":\"N x\","
                          "\"kind\":\"IMAGE\",\"playedAtUs\":3,\"durationMs\":10000}\n"
                          "{\"seq\":2,\"tag\":\"tag\",\"mediaId\":\"m-y\",\"name\":\"N y\","
                          "\"kind\":\"IMAGE\",\"playedAtUs\":4,\"durationMs\":null}\n")
            << false << QStringList({ "m-a", "m-b", "m-x", "m-y" });
        QTest::addRow("no journal at all")
            << QByteArray("some notes\n[1, 2]\n") << true << QStringList();
    }
    void damagedFiles()
    {
        QFETCH(QByteArray, tail);
        QFETCH(bool, wholeFile);
        QFETCH(QStringList, kept);
        leaveTwoEvents();
        const QString path = QDir(folder).filePath(PlayJournal::fileName);
        QVERIFY(writeAll(path, wholeFile ? tail : readAll(path) + tail));
        {
            PlayJournal journal(folder, clock, disk);
            QCOMPARE(ids(journal.oldest(10)), kept);
            journal.append(playEvent("c", 3), "tag");
        }
        disk.runPending();
        PlayJournal reopened(folder, clock, disk);
        const QList<JournalEntry> entries = reopened.oldest(10);
        QCOMPARE(ids(entries), kept + QStringList({ "m-c" }));
        for (qsizetype i = 1; i < entries.size(); ++i)
            QVERIFY(entries[i - 1].seq < entries[i].seq);
        const QStringList setAside
            = QDir(folder).entryList({ PlayJournal::fileName + ".invalid-*" }, QDir::Files);
        QCOMPARE(setAside.size(), kept.isEmpty() ? 1 : 0);
    }

    void filesArePrivateAndLinksAreNotFollowed()
    {
        const QString elsewhere = root.filePath("elsewhere");
        QVERIFY(writeAll(elsewhere, "not the journal\n"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::link(elsewhere, QDir(folder).filePath(PlayJournal::fileName)));
        {
            PlayJournal journal(folder, clock, disk);
            journal.append(playEvent("a", 1), "tag");
        }
        disk.runPending();
        QVERIFY(!QFileInfo(QDir(folder).filePath(PlayJournal::fileName)).isSymLink());
        QCOMPARE(readAll(elsewhere), QByteArray("not the journal\n"));
        QCOMPARE(modeOf(folder), 0700);
        QCOMPARE(modeOf(QDir(folder).filePath(PlayJournal::fileName)), 0600);
        PlayJournal reopened(folder, clock, disk);
        QCOMPARE(ids(reopened.oldest(10)), QStringList({ "m-a" }));
    }

    // A folder that is a link is never written through: the events stay in memory.
    void folderThatIsALinkIsNotUsed()
    {
        const QString elsewhere = root.filePath("elsewhere folder");
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QDir().mkpath(QFileInfo(folder).path()));
        QVERIFY(QFile::link(elsewhere, folder));
        const QString planted = QDir(elsewhere).filePath(PlayJournal::fileName);
        QVERIFY(writeAll(planted, "not the journal\n"));

        PlayJournal journal(folder, clock, disk);
        QCOMPARE(journal.size(), 0);
        journal.append(playEvent("a", 1), "tag");
        journal.sync();
        disk.runPending();
        QCOMPARE(ids(journal.oldest(10)), QStringList({ "m-a" }));
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
            QStringList({ PlayJournal::fileName }));
        QCOMPARE(readAll(planted), QByteArray("not the journal\n"));
        QCOMPARE(modeOf(elsewhere), 0755);
    }

    // Flushing to disk costs; appends within a second share one flush.
    void eventsAreOnDiskWithinASecond()
    {
        PlayJournal journal(folder, clock, disk);
        journal.append(playEvent("a", 1), "tag");
        clock.advance(500ms);
        journal.append(playEvent("b", 2), "tag");
        clock.advance(499ms);
        disk.runPending();
        QCOMPARE(journal.syncCount(), 0u);
        clock.advance(1ms);
        disk.runPending();
        QCOMPARE(journal.syncCount(), 1u);
        clock.advance(10s);
        QCOMPARE(disk.runPending(), 0);
        QCOMPARE(journal.syncCount(), 1u);
        journal.append(playEvent("c", 3), "tag");
        journal.sync();
        disk.runPending();
        QCOMPARE(journal.syncCount(), 2u);
    }

    // A disk that refuses every write loses nothing: the events stay, and
    // once it takes writes again the whole journal is written afresh.
    void aFailingDiskLosesNothing()
    {
        PlayJournal journal(folder, clock, disk);
        // In the file's place, something no write gets past.
        QVERIFY(QDir().mkpath(QDir(journal.filePath()).filePath("in the way")));
        journal.append(playEvent("a", 1), "tag");
        journal.append(playEvent("b", 2), "tag");
        for (int second = 0; second < 30; ++second) {
            clock.advance(1s);
            disk.runPending();
        }
        journal.append(playEvent("c", 3), "tag");
        QCOMPARE(journal.syncCount(), 0u);
        QCOMPARE(journal.size(), 3);

        QVERIFY(QDir(journal.filePath()).removeRecursively());
        for (int second = 0; second < 120 && journal.syncCount() == 0; ++second) {
            clock.advance(1s);
            disk.runPending();
        }
        QVERIFY(journal.syncCount() > 0);
        QCOMPARE(readAll(journal.filePath()).count('\n'), 3);
        journal.append(playEvent("d", 4), "tag");
        disk.runPending();
        PlayJournal reopened(folder, clock, disk);
        QCOMPARE(ids(reopened.oldest(10)), QStringList({ "m-a", "m-b", "m-c", "m-d" }));
    }

    // Offline the journal keeps the newest events, and the file stays in
    // proportion to them however long it lasts.
    void boundedWithTheOldestGoingFirst()
    {
        const qsizetype extra = 30'000;
        {
            PlayJournal journal(folder, clock, disk);
            for (qsizetype i = 0; i < PlayJournal::maxEvents + extra; ++i) {
                journal.append(playEvent(QString::number(i), i), "tag");
                if (i % 1000 == 0)
                    disk.runPending();
            }
            QCOMPARE(journal.size(), PlayJournal::maxEvents);
            QCOMPARE(journal.oldest(1).first().event.mediaId, QString("m-%1").arg(extra));
        }
        disk.runPending();
        const QString path = QDir(folder).filePath(PlayJournal::fileName);
        QVERIFY(readAll(path).count('\n') <= PlayJournal::maxFileLines);
        PlayJournal reopened(folder, clock, disk);
        QCOMPARE(reopened.size(), PlayJournal::maxEvents);
        QCOMPARE(reopened.oldest(1).first().event.mediaId, QString("m-%1").arg(extra));
    }

    // A file an earlier run left long (or an older version, which compacted
    // only after a post) is brought back in proportion once read.
    void compactedAfterLoad()
    {
        QByteArray content;
        for (int i = 1; i <= 3000; ++i)
            content += QByteArray("{\"seq\":") + QByteArray::number(i)
                + ",\"tag\":\"tag\",\"mediaId\":\"m-" + QByteArray::number(i)
                + "\",\"name\":\"N\",\"kind\":\"IMAGE\",\"playedAtUs\":" + QByteArray::number(i)
                + ",\"durationMs\":10000}\n";
        content += "{\"doneThrough\":2999}\n";
        QVERIFY(QDir().mkpath(folder));
        const QString path = QDir(folder).filePath(PlayJournal::fileName);
        QVERIFY(writeAll(path, content));
        {
            PlayJournal journal(folder, clock, disk);
            QCOMPARE(ids(journal.oldest(10)), QStringList({ "m-3000" }));
        }
        disk.runPending();
        QCOMPARE(readAll(path).count('\n'), 1);
        PlayJournal reopened(folder, clock, disk);
        QCOMPARE(ids(reopened.oldest(10)), QStringList({ "m-3000" }));
    }

    // However the file came to be huge, start-up reads only its newest part.
    void readingAtStartIsCapped()
    {
        leaveTwoEvents();
        const QString path = QDir(folder).filePath(PlayJournal::fileName);
        const QByteArray huge(40 * 1024 * 1024, 'x');
        QVERIFY(writeAll(path,
            readAll(path) + "{\"seq\":3,\"tag\":\"tag\",\"mediaId\":\"m-huge\",\"name\":\"" + huge
                + "\",\"kind\":\"IMAGE\",\"playedAtUs\":3,\"durationMs\":10000}\n"
                + "{\"seq\":4,\"tag\":\"tag\",\"mediaId\":\"m-last\",\"name\":\"N\",\"kind\":"
                  "\"IMAGE\",\"playedAtUs\":4,\"durationMs\":10000}\n"));
        {
            PlayJournal journal(folder, clock, disk);
            QCOMPARE(ids(journal.oldest(10)), QStringList({ "m-last" }));
        }
        disk.runPending();
        QVERIFY(QFileInfo(path).size() < huge.size());
    }

    // Retiring in small steps does not let the file grow without end. All of
    // it is the disk queue's work, which nothing waits for: while the queue
    // holds it back the journal goes on and the disk is left alone.
    void retiredLinesAreCompacted()
    {
        PlayJournal journal(folder, clock, disk);
        journal.append(playEvent("first", 0), "tag");
        for (int i = 1; i <= 3000; ++i) {
            journal.append(playEvent(QString::number(i), i), "tag");
            journal.removeThrough(journal.oldest(2).last().seq - 1);
            journal.sync();
        }
        QCOMPARE(journal.size(), 1);
        QVERIFY(!QFileInfo::exists(journal.filePath()));
        QCOMPARE(journal.syncCount(), 0u);
        disk.runPending();
        QVERIFY(journal.syncCount() >= 3000);
        QVERIFY(readAll(journal.filePath()).count('\n') < 2000);
        PlayJournal reopened(folder, clock, disk);
        QCOMPARE(ids(reopened.oldest(10)), QStringList({ "m-3000" }));
    }
};

QTEST_GUILESS_MAIN(TestPlayJournal)
#include "tst_play_journal.moc"
