#pragma once

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QWindow>
#include <functional>

namespace krova::test {

// What the display shows of `window`, as the compositor composed it: what is
// drawn straight into the window too, which a scene-graph grab does not see.
// On X11 the server's copy; in a sway session (scripts/with-sway) grim's
// capture of the rectangle sway gives this process's (one) shown window.
// Null when neither can be had.
inline QImage windowOnScreen(QWindow *window)
{
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return window->screen()->grabWindow(window->winId()).toImage();
    const auto output = [](const QString &program, const QStringList &arguments) {
        QProcess process;
        process.start(program, arguments);
        if (!process.waitForFinished(10'000) || process.exitCode() != 0)
            return QByteArray();
        return process.readAllStandardOutput();
    };
    const QJsonObject tree = QJsonDocument::fromJson(
        output(QStringLiteral("swaymsg"),
            { QStringLiteral("-r"), QStringLiteral("-t"), QStringLiteral("get_tree") }))
                                 .object();
    std::function<QJsonObject(const QJsonObject &)> find
        = [&find](const QJsonObject &node) -> QJsonObject {
        if (node.value(QStringLiteral("pid")).toInteger() == QCoreApplication::applicationPid()
            && node.value(QStringLiteral("visible")).toBool())
            return node;
        for (const QString &children :
            { QStringLiteral("nodes"), QStringLiteral("floating_nodes") }) {
            for (const QJsonValue &child : node.value(children).toArray()) {
                if (QJsonObject found = find(child.toObject()); !found.isEmpty())
                    return found;
            }
        }
        return {};
    };
    const QJsonObject node = find(tree);
    if (node.isEmpty())
        return {};
    const QJsonObject rect = node.value(QStringLiteral("rect")).toObject();
    const QJsonObject content = node.value(QStringLiteral("window_rect")).toObject();
    const auto at = [](const QJsonObject &object, const char *key) {
        return object.value(QLatin1String(key)).toInt();
    };
    const QString geometry = QStringLiteral("%1,%2 %3x%4")
                                 .arg(at(rect, "x") + at(content, "x"))
                                 .arg(at(rect, "y") + at(content, "y"))
                                 .arg(at(content, "width"))
                                 .arg(at(content, "height"));
    return QImage::fromData(output(QStringLiteral("grim"),
                                { QStringLiteral("-g"), geometry, QStringLiteral("-t"),
                                    QStringLiteral("png"), QStringLiteral("-") }),
        "PNG");
}

} // namespace krova::test
