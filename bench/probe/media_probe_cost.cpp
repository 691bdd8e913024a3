// Times the cache's whole-file check on each file named: wall time, the
// process's CPU time, the bytes read and the verdict, one line per file.

#include "media_probe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <ctime>

namespace {

double cpuSeconds()
{
    timespec spent {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
    return double(spent.tv_sec) + double(spent.tv_nsec) / 1e9;
}

// rchar of /proc/self/io: what the process read, from the page cache or not.
qint64 bytesRead()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n'))
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const QStringList files = app.arguments().mid(1);
    if (files.isEmpty()) {
        QTextStream(stderr) << "usage: bench_media_probe FILE...\n";
        return 2;
    }
    out << "file\tMiB\twall ms\tCPU ms\tread MiB\twhole\n";
    for (const QString &file : files) {
        const qint64 readBefore = bytesRead();
        const double cpuBefore = cpuSeconds();
        QElapsedTimer wall;
        wall.start();
        const bool whole = krova::isWholeMedia(file);
        const qint64 ms = wall.elapsed();
        const double cpu = (cpuSeconds() - cpuBefore) * 1000;
        const double read = double(bytesRead() - readBefore) / (1 << 20);
        out << QFileInfo(file).fileName() << '\t'
            << QString::number(double(QFileInfo(file).size()) / (1 << 20), 'f', 1) << '\t' << ms
            << '\t' << QString::number(cpu, 'f', 0) << '\t' << QString::number(read, 'f', 1) << '\t'
            << (whole ? "yes" : "no") << '\n';
    }
    return 0;
}
