#pragma once

#include <QObject>

namespace krova {

// Tells a return of the application to the foreground apart from its first
// activation at start: only a return after the window was hidden, minimised or
// lost the focus counts as resumed. UI thread.
class ResumeWatch : public QObject
{
    Q_OBJECT
public:
    // Follows the application's state from what it is now.
    explicit ResumeWatch(QObject *parent = nullptr);

    // Also fed by the application's own notifications.
    void stateChanged(Qt::ApplicationState state);

signals:
    void resumed();

private:
    enum class Phase
    {
        NeverActive,
        Active,
        Away
    };
    Phase phase;
};

} // namespace krova
