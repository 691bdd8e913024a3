/*
 * Carries signals from the handler to Qt through a pipe: the handler writes the signal's number as
 * one byte, the notifier wakes the event loop, and readSignals emits it from ordinary code, where
 * listeners may do work a handler must not.
 */
#include "stop_signals.h"

#include <QPointer>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace krova {

namespace {

constexpr int watched[] = { SIGTERM, SIGINT, SIGHUP };

// The handler's only way out: the write end of a pipe, set before any handler runs.
int signalPipe[2] = { -1, -1 };

void onSignal(int number)
{
    // write() may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

StopSignals::StopSignals(QObject *parent)
    : QObject(parent)
{
    // An open pipe means another instance is in charge, so this one stays without a notifier.
    // Non-blocking mode keeps the handler from hanging on a full pipe and ends the read loop once
    // it is empty.
    if (signalPipe[0] >= 0 || ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action
    {
    };
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : watched)
        ::sigaction(number, &action, nullptr);
    notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, &StopSignals::readSignals);
}

StopSignals::~StopSignals()
{
    if (!notifier)
        return;
    notifier.reset();
    // The handlers go before the pipe closes, so that none writes to a closed descriptor.
    for (const int number : watched)
        ::signal(number, SIG_DFL);
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

void StopSignals::readSignals()
{
    // A listener may end this object.
    const QPointer<StopSignals> alive(this);
    unsigned char numbers[16];
    ssize_t count = 0;
    while (alive && (count = ::read(signalPipe[0], numbers, sizeof numbers)) > 0) {
        for (ssize_t i = 0; i < count && alive; ++i)
            emit stopRequested(numbers[i]);
    }
}

} // namespace krova
