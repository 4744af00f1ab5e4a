// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>

class QSocketNotifier;

namespace thsensor {

// Turns the signals that ask a program to end (SIGTERM, SIGINT, SIGHUP) into a Qt signal on
// the GUI thread, so that the program can close its port and leave its event loop as from
// "EXIT". The signal handler only wakes the event loop. Where there are no such signals
// (Windows), nothing is ever raised.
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
};

} // namespace thsensor
