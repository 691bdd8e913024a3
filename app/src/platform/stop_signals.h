#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace krova {

// Turns SIGTERM, SIGINT and SIGHUP into a Qt signal on the UI thread, so that
// the player can stop in order (post its plays, put its journal on disk)
// instead of dying in the middle of a write. While one instance lives, those
// signals no longer end the process by themselves; its destruction restores
// the default handling. One instance per process: a signal handler can only
// reach the process-wide pipe it writes to.
class StopSignals : public QObject
{
    Q_OBJECT
public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

    // False when the signals could not be taken over; they then end the
    // process as before.
    [[nodiscard]] bool isWatching() const { return bool(notifier); }

signals:
    // Once per signal received.
    void stopRequested(int signal);

private:
    void readSignals();

    std::unique_ptr<QSocketNotifier> notifier;
};

} // namespace krova
