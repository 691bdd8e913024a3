/*
 * Remembers whether the application has been active and then left, so that the first activation
 * stays silent and a later return emits resumed().
 */
#include "resume_watch.h"

#include <QGuiApplication>

namespace krova {

ResumeWatch::ResumeWatch(QObject *parent)
    : QObject(parent)
    , phase(QGuiApplication::applicationState() == Qt::ApplicationActive ? Phase::Active
                                                                         : Phase::NeverActive)
{
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &ResumeWatch::stateChanged);
}

void ResumeWatch::stateChanged(Qt::ApplicationState state)
{
    if (state != Qt::ApplicationActive) {
        if (phase == Phase::Active)
            phase = Phase::Away;
        return;
    }
    const bool returning = phase == Phase::Away;
    // Set before the signal goes out, so a listener that re-enters stateChanged finds the new
    // phase.
    phase = Phase::Active;
    if (returning)
        emit resumed();
}

} // namespace krova
