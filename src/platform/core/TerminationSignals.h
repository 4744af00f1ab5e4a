// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>

class QSocketNotifier;

namespace thsensor {

// Turns the signals that ask a program to end (SIGTERM, SIGINT, SIGHUP) into a Qt signal on
// the GUI thread, so that the program can close its port and leave its event loop as from
// "EXIT". The signal handler only wakes the event loop. The first signal is the one raised:
// the others are ignored from then on, until the program has left. On Windows a console's
// Ctrl+C, Ctrl+Break and close, logoff or shutdown events are raised as SIGINT, SIGBREAK and
// SIGTERM. One instance a process.
class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

signals:
    void received(int signalNumber);

private:
    void readPending();

    QSocketNotifier *m_notifier = nullptr;
    bool m_raised = false;
};

} // namespace thsensor
