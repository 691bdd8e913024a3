/*
 * Makes short clips with the ffmpeg program and checks isWholeMedia against full copies, copies
 * cut short, a web page, an empty file and a missing one. initTestCase runs before the other slots
 * and fills the clips map with each clip's bytes. The data-driven test then writes a prefix of
 * those bytes, plus a tail, into the shared temporary folder and compares the verdict. If ffmpeg
 * or one of its encoders is missing, the set-up fails and no row runs.
 */
#include "media_probe.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

extern "C" {
#include <libavutil/log.h>
}

using namespace krova;

namespace {

// Four seconds of picture and sound, made by ffmpeg in `container`.
bool makeClip(const QString &path, const QStringList &output)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
        QStringList { "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            "testsrc=size=160x90:rate=25", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "4" }
            + output + QStringList { path });
    // waitForFinished also returns false when the program could not be started, so a missing
    // ffmpeg and one that runs past 60 seconds both count as failures here.
    return ffmpeg.waitForFinished(60'000) && ffmpeg.exitStatus() == QProcess::NormalExit
        && ffmpeg.exitCode() == 0;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class TestMediaProbe : public QObject
{
    Q_OBJECT

    QTemporaryDir folder;
    // Clip name to its full bytes, kept in memory so that every row cuts from an intact original.
    QHash<QString, QByteArray> clips;

private slots:
    void initTestCase()
    {
        QVERIFY(folder.isValid());
        // What the demuxers say of the broken copies is no news here.
        av_log_set_level(AV_LOG_QUIET);
        const QList<std::pair<QString, QStringList>> made {
            // The index first, as a service would serve a video for the web.
            { "indexFirst.mp4", { "-c:v", "libx264", "-c:a", "aac", "-movflags", "+faststart" } },
            // ffmpeg's own order: the index after the samples.
            { "indexLast.mp4", { "-c:v", "libx264", "-c:a", "aac" } },
            { "clip.webm", { "-c:v", "libvpx", "-c:a", "libopus" } },
            { "clip.ts", { "-c:v", "libx264", "-c:a", "aac", "-f", "mpegts" } },
        };
        for (const auto &[name, output] : made) {
            const QString path = folder.filePath(name);
            QVERIFY2(makeClip(path, output), qPrintable(name));
            clips.insert(name, readAll(path));
        }
    }

    void judgesTheFile_data()
    {
        QTest::addColumn<QString>("clip");
        QTest::addColumn<double>("kept"); // share of the clip's bytes the file holds
        QTest::addColumn<QByteArray>("tail"); // what follows them
        QTest::addColumn<bool>("whole");

        // clip.ts has no cut row below, as a transport stream carries no total length that a short
        // copy could contradict.
        for (const char *name : { "indexFirst.mp4", "indexLast.mp4", "clip.webm", "clip.ts" })
            QTest::addRow("%s, whole", name)
                << QString::fromLatin1(name) << 1.0 << QByteArray() << true;
        // Where the container states its length, a copy cut short says so.
        QTest::addRow("index first, three quarters")
            << "indexFirst.mp4" << 0.75 << QByteArray() << false;
        QTest::addRow("index first, all but the last 3 per cent")
            << "indexFirst.mp4" << 0.97 << QByteArray() << false;
        QTest::addRow("index first, a tenth") << "indexFirst.mp4" << 0.1 << QByteArray() << false;
        QTest::addRow("index last, cut before it")
            << "indexLast.mp4" << 0.9 << QByteArray() << false;
        QTest::addRow("webm, half") << "clip.webm" << 0.5 << QByteArray() << false;
        QTest::addRow("an error page")
            << QString() << 0.0 << QByteArray("<html><body>Sign in to the Wi-Fi</body>") << false;
        QTest::addRow("nothing") << QString() << 0.0 << QByteArray() << false;
    }

    void judgesTheFile()
    {
        QFETCH(QString, clip);
        QFETCH(double, kept);
        QFETCH(QByteArray, tail);
        QFETCH(bool, whole);
        // The rows without a clip look up an empty name, which is not in the map and gives an
        // empty array.
        const QByteArray &bytes = clips.value(clip);
        // Rows reuse one path, and WriteOnly truncates what the last row left. The name has no
        // extension that could hint at the container.
        const QString path = folder.filePath(QStringLiteral("copy"));
        // The cast drops the fraction: 0.75 of 1001 bytes keeps 750.
        QVERIFY(writeAll(path, bytes.left(qsizetype(bytes.size() * kept)) + tail));

        QCOMPARE(isWholeMedia(path), whole);
    }

    void fileThatIsNotThere()
    {
        QCOMPARE(isWholeMedia(folder.filePath(QStringLiteral("absent.mp4"))), false);
    }
};

QTEST_GUILESS_MAIN(TestMediaProbe)
#include "tst_media_probe.moc"
