/*
 * Draws the time, the date and a seconds bar into an image in memory and returns it as PNG bytes,
 * with every measure derived from the requested size.
 */
#include "clock_image.h"

#include <QBuffer>
#include <QFont>
#include <QImage>
#include <QPainter>

namespace krova::devsvc {

QByteArray renderClockPng(const QDateTime &time, QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(0x10, 0x18, 0x28));
    {
        // The painter lives in its own block so that it has finished with the image before the
        // image is saved.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);

        // A bar that fills over each minute: visible motion even without fonts.
        const int seconds = time.time().second();
        const int barHeight = qMax(2, size.height() / 40);
        // At a width of 1920 the bar is 32 pixels in second 0 and the full 1920 in second 59.
        // Multiplying before dividing keeps the integer steps even.
        painter.fillRect(0, size.height() - barHeight, size.width() * (seconds + 1) / 60, barHeight,
            QColor(0x3c, 0x9e, 0xe8));

        QFont font(QStringLiteral("DejaVu Sans"));
        // The smaller limit wins: 1920 by 1080 gives min(360, 320) = 320 pixels.
        font.setPixelSize(qMax(8, qMin(size.height() / 3, size.width() / 6)));
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(Qt::white);
        const QRect upper(0, 0, size.width(), size.height() * 3 / 4);
        painter.drawText(upper, Qt::AlignCenter, time.toString(QStringLiteral("HH:mm:ss")));

        font.setPixelSize(qMax(6, size.height() / 12));
        font.setBold(false);
        painter.setFont(font);
        painter.setPen(QColor(0xb0, 0xc0, 0xd0));
        const QRect lower(0, size.height() * 3 / 5, size.width(), size.height() / 4);
        painter.drawText(lower, Qt::AlignCenter, time.toString(QStringLiteral("yyyy-MM-dd")));
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

} // namespace krova::devsvc
