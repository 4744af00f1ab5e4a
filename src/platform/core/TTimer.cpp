// SPDX-License-Identifier: MIT
#include "platform/core/TTimer.h"

namespace thsensor {

TTimer::TTimer(std::chrono::milliseconds interval, QObject *parent)
    : QObject(parent)
    , m_interval(interval)
{
    // Precise: Qt then schedules each tick from the last deadline, so a periodic poll stays on
    // its grid instead of drifting by the handler's run time.
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(m_interval);
    connect(&m_timer, &QTimer::timeout, this, &TTimer::OnTimer);
}

void TTimer::SetEnabled(bool enabled)
{
    if (enabled == m_timer.isActive())
        return;
    if (enabled)
        m_timer.start();
    else
        m_timer.stop();
}

} // namespace thsensor
