/*
 * Checks which decoding mode chooseHardwareDecoding picks for a device folder, without real
 * devices. Each row names files and describes V4L2 nodes; the test creates them all as plain files
 * in a temporary folder and passes in an opener, which hands back answer() bound to the matching
 * node in place of a real ioctl. The rows expect a usable H.264 decoder node to win over a GPU, a
 * GPU to give "auto-safe", and "no" when neither is there.
 */
#include "hardware_decoding.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <linux/videodev2.h>

using namespace krova;

namespace {

// A V4L2 node as its driver describes itself.
struct FakeNode
{
    QString name; // under the device folder
    quint32 capabilities = 0; // the driver's
    quint32 deviceCaps = 0; // this node's, when `capabilities` has V4L2_CAP_DEVICE_CAPS
    QList<quint32> output; // formats the OUTPUT queue takes
    QList<quint32> capture; // formats the CAPTURE queue gives
    bool opens = true;
    bool v4l2 = true; // answers V4L2 questions at all
};

// A memory-to-memory node takes data in on its OUTPUT queue and gives the result on its CAPTURE
// queue; a camera has the capture side alone.
constexpr quint32 m2m = V4L2_CAP_VIDEO_M2M | V4L2_CAP_STREAMING;
constexpr quint32 m2mPlanar = V4L2_CAP_VIDEO_M2M_MPLANE | V4L2_CAP_STREAMING;
constexpr quint32 camera = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;

// A single-planar decoder: H.264 goes in, raw frames come out. Its capabilities lack
// V4L2_CAP_DEVICE_CAPS, so the 0 for deviceCaps is not looked at.
FakeNode decoder(const QString &name)
{
    return { name, m2m, 0, { V4L2_PIX_FMT_H264 }, { V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUV420 } };
}

// Answers as a driver would: the formats of the queue asked, EINVAL past the
// last one or for a queue type the node does not have.
int answer(const FakeNode &node, unsigned long request, void *argument)
{
    // ENOTTY is what an ioctl gives on a file that does not know the request, so such a node opens
    // but fails at the first question.
    if (!node.v4l2) {
        errno = ENOTTY;
        return -1;
    }
    if (request == VIDIOC_QUERYCAP) {
        auto *capability = static_cast<v4l2_capability *>(argument);
        *capability = {};
        capability->capabilities = node.capabilities;
        capability->device_caps = node.deviceCaps;
        return 0;
    }
    if (request != VIDIOC_ENUM_FMT) {
        errno = ENOTTY;
        return -1;
    }
    // The caller fills in type and index and gets one format per call, so listing a queue means
    // counting index up from 0 until EINVAL.
    auto *description = static_cast<v4l2_fmtdesc *>(argument);
    // With V4L2_CAP_DEVICE_CAPS set, the driver's capabilities cover all its nodes together, and
    // device_caps alone tell what this one does.
    const quint32 caps
        = (node.capabilities & V4L2_CAP_DEVICE_CAPS) ? node.deviceCaps : node.capabilities;
    // A node has either the planar or the multi-planar pair of queue types. Asking a multi-planar
    // node with the single-planar type matches neither branch below and ends in EINVAL, as if it
    // had no formats.
    const bool planar = caps & V4L2_CAP_VIDEO_M2M_MPLANE;
    const QList<quint32> *formats = nullptr;
    if (description->type
        == (planar ? V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE : V4L2_BUF_TYPE_VIDEO_OUTPUT))
        formats = &node.output;
    else if (description->type
        == (planar ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE))
        formats = &node.capture;
    // With three formats, indexes 0 to 2 are answered and 3 is refused; an empty list is refused
    // at 0.
    if (!formats || description->index >= quint32(formats->size())) {
        errno = EINVAL;
        return -1;
    }
    description->pixelformat = formats->at(description->index);
    return 0;
}

} // namespace

// Lets the list be a column of test data. The macro specializes a Qt template, so it has to stand
// outside the unnamed namespace.
Q_DECLARE_METATYPE(QList<FakeNode>)

class TestHardwareDecoding : public QObject
{
    Q_OBJECT

private slots:
    // Each row is a device folder: the files in it (a name ending in "/" is a
    // folder) and what its V4L2 nodes say when asked.
    void choosesFromTheDeviceNodes_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QList<FakeNode>>("nodes");
        QTest::addColumn<QByteArray>("expected");

        // Folders come before the files in them, since the test creates the entries in this order
        // and opening a file does not make its parent folder.
        const QStringList gpu { "dri/", "dri/card0", "dri/renderD128" };
        QTest::addRow("nothing") << QStringList() << QList<FakeNode>() << QByteArray("no");
        QTest::addRow("an empty dri folder")
            << QStringList { "dri/" } << QList<FakeNode>() << QByteArray("no");
        QTest::addRow("a GPU") << gpu << QList<FakeNode>() << QByteArray("auto-safe");
        QTest::addRow("an NVIDIA card")
            << QStringList { "nvidiactl" } << QList<FakeNode>() << QByteArray("auto-safe");
        QTest::addRow("a V4L2 H.264 decoder")
            << QStringList() << QList<FakeNode> { decoder("video10") }
            << QByteArray("v4l2m2m-copy");
        // Found only by asking with the multi-planar queue types and reading on to index 2;
        // stopping at the first format would see MPEG-2 and miss H.264.
        QTest::addRow("a multi-planar decoder, H.264 third, its own caps")
            << QStringList()
            << QList<FakeNode> { { "video0", V4L2_CAP_DEVICE_CAPS | m2mPlanar | camera, m2mPlanar,
                   { V4L2_PIX_FMT_MPEG2, V4L2_PIX_FMT_VP8, V4L2_PIX_FMT_H264 },
                   { V4L2_PIX_FMT_NV12 } } }
            << QByteArray("v4l2m2m-copy");
        // A Raspberry Pi 4: vc4 and v3d under dri, which decode nothing through
        // VA-API, beside the codec's decoder, encoder and image converter.
        QTest::addRow("a GPU and a V4L2 H.264 decoder")
            << QStringList { "dri/", "dri/card0", "dri/card1", "dri/renderD128" }
            << QList<FakeNode> {
                   { "video10", m2m, 0, { V4L2_PIX_FMT_H264 }, { V4L2_PIX_FMT_YUV420 } },
                   { "video11", m2m, 0, { V4L2_PIX_FMT_YUV420 }, { V4L2_PIX_FMT_H264 } },
                   { "video12", m2m, 0, { V4L2_PIX_FMT_YUV420 }, { V4L2_PIX_FMT_RGB24 } },
               }
            << QByteArray("v4l2m2m-copy");
        // H.264 stands on the CAPTURE side here: the camera delivers it compressed and has no
        // queue that would take it in for decoding.
        const FakeNode webcam { "video0", camera, 0, {},
            { V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_H264 } };
        QTest::addRow("a webcam that gives H.264")
            << QStringList() << QList<FakeNode> { webcam } << QByteArray("no");
        QTest::addRow("a webcam beside a GPU")
            << gpu << QList<FakeNode> { webcam } << QByteArray("auto-safe");
        // The decoder's formats with the queues swapped: H.264 comes out instead of going in, so
        // finding it on some queue is not enough.
        QTest::addRow("an H.264 encoder")
            << QStringList()
            << QList<FakeNode> { { "video11", m2m, 0, { V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUV420 },
                   { V4L2_PIX_FMT_H264 } } }
            << QByteArray("no");
        // V4L2_PIX_FMT_H264_SLICE is a format of its own, for decoders that need the stream parsed
        // for them, and does not count as V4L2_PIX_FMT_H264.
        QTest::addRow("a stateless decoder")
            << QStringList()
            << QList<FakeNode> { { "video1", m2mPlanar, 0, { V4L2_PIX_FMT_H264_SLICE },
                   { V4L2_PIX_FMT_NV12 } } }
            << QByteArray("no");
        // The driver's other node is the decoder; this one only captures.
        QTest::addRow("M2M for the driver, not for this node")
            << QStringList()
            << QList<FakeNode> { { "video0", V4L2_CAP_DEVICE_CAPS | m2m | camera, camera,
                   { V4L2_PIX_FMT_H264 }, { V4L2_PIX_FMT_H264 } } }
            << QByteArray("no");
        // The file exists, but the opener returns an empty function for it, as when permission is
        // denied.
        FakeNode closed = decoder("video10");
        closed.opens = false;
        QTest::addRow("a decoder we may not open")
            << QStringList() << QList<FakeNode> { closed } << QByteArray("no");
        // Opens, then fails each request with ENOTTY; the choice must pass over it and still find
        // the GPU.
        FakeNode notV4l2 = decoder("video10");
        notV4l2.v4l2 = false;
        QTest::addRow("a video node that is no V4L2 device, beside a GPU")
            << gpu << QList<FakeNode> { notV4l2 } << QByteArray("auto-safe");
    }

    void choosesFromTheDeviceNodes()
    {
        QFETCH(QStringList, files);
        QFETCH(QList<FakeNode>, nodes);
        QFETCH(QByteArray, expected);

        QTemporaryDir dev;
        QVERIFY(dev.isValid());
        const QDir root(dev.path());
        // Nodes need a file as well, so that a search of the folder can come upon them; what they
        // answer comes from the opener, not from the file.
        for (const FakeNode &node : nodes)
            files << node.name;
        for (const QString &file : files) {
            if (file.endsWith(QLatin1Char('/'))) {
                QVERIFY(root.mkpath(file));
            } else {
                QFile made(root.filePath(file));
                QVERIFY(made.open(QIODevice::WriteOnly));
            }
        }
        QStringList asked;
        // Notes each name before looking it up, so a path that matches no node is recorded too and
        // caught by the check at the end.
        const NodeOpener open = [&](const QString &path) -> NodeIoctl {
            const QString name = root.relativeFilePath(path);
            asked << name;
            for (const FakeNode &node : nodes) {
                if (node.name == name && node.opens)
                    return [node](unsigned long request, void *argument) {
                        return answer(node, request, argument);
                    };
            }
            return {};
        };

        QCOMPARE(chooseHardwareDecoding(dev.path(), open), expected);
        // Only the video nodes are opened.
        for (const QString &name : std::as_const(asked))
            QVERIFY2(name.startsWith(QLatin1String("video")), qPrintable(name));
    }
};

QTEST_GUILESS_MAIN(TestHardwareDecoding)
#include "tst_hardware_decoding.moc"
