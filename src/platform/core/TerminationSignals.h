// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>

class QSocketNotifier;

namespace thsensor {

// The first thing main does, before Qt is set up: descriptors 0, 1 and 2 that are closed are
// opened on /dev/null, so that no socket, port or lock takes their numbers and is written to
// as standard output; a write to a closed pipe fails with EPIPE instead of killing the
// program; and the termination signals are taken, to be raised by TerminationSignals once
// there is one.
void takeControlAtStart();
// Whether descriptor `fd` (0, 1 or 2) was closed when the program started.
bool standardDescriptorWasClosed(int fd);

// Turns the signals that ask a program to end (SIGTERM, SIGINT, SIGHUP) into a Qt signal on
// the GUI thread, so that the program can close its port and leave its event loop as from
// "EXIT". The signal handler only wakes the event loop. The first signal is the one raised; a
// second one ends the program at once, removing the files named by removeOnForcedEnd (the
// locks it holds), with the status setStatusOnSecondSignal gave. On Windows a console's
// Ctrl+C, Ctrl+Break and close, logoff or shutdown events are raised as SIGINT, SIGBREAK and
// SIGTERM. One instance a process. A signal that came before it existed, after
// takeControlAtStart, is raised as soon as the event loop turns.
class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    // A signal asked the program to end, whether or not it was raised yet.
    static bool taken();
    // The exit status of an end forced by a second signal (0 unless set).
    static void setStatusOnSecondSignal(int status);
    // `path` is removed should a second signal end the program; -1 when there is no room.
    // Given back with keepOnForcedEnd once the file is no longer the program's to remove.
    static int removeOnForcedEnd(const QByteArray &path);
    static void keepOnForcedEnd(int handle);

signals:
    void received(int signalNumber);

private:
    void readPending();

    QSocketNotifier *m_notifier = nullptr;
    bool m_raised = false;
};

} // namespace thsensor
