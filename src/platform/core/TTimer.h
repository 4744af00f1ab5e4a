// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>

namespace thsensor {

// A timer with an interval, an enabled flag and a tick. Enabling a disabled timer starts a
// full interval; enabling an enabled one does not restart it; disabling a disabled one does
// nothing.
class TTimer : public QObject
{
    Q_OBJECT

public:
    explicit TTimer(std::chrono::milliseconds interval, QObject *parent = nullptr);

    std::chrono::milliseconds Interval() const { return m_interval; }
    bool Enabled() const { return m_timer.isActive(); }
    void SetEnabled(bool enabled);

signals:
    void OnTimer();

private:
    std::chrono::milliseconds m_interval;
    QTimer m_timer;
};

} // namespace thsensor
