// SPDX-License-Identifier: MIT
#include "cli/Exchange.h"

#include "platform/core/LineTiming.h"
#include "platform/serial/TComm.h"
#include "protocol/Reply.h"

#include <algorithm>
#include <utility>

namespace thsensor {

namespace {

// No Modbus RTU frame is longer; a line that keeps talking past it is not answering.
constexpr qsizetype LongestFrame = 256;

} // namespace

// m_timer moves the state machine along, while m_strayGap only closes a burst that comes while
// nothing is under way. Both are precise because a frame gap is too short for a coarse timer's
// slack.
Exchange::Exchange(TComm &comm, QObject *parent)
    : QObject(parent)
    , m_comm(comm)
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    m_strayGap.setSingleShot(true);
    m_strayGap.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &Exchange::timerRanOut);
    connect(&m_strayGap, &QTimer::timeout, this, &Exchange::closeStray);
    connect(&m_comm, &TComm::OnBytesArrived, this, &Exchange::bytesArrived);
}

// Overwrites the request in hand without asking isBusy(), so call it only after ended() or stop().
// On a quiet line the request goes out inside this call, and sent(), or ended() if the write
// fails, is emitted before it returns.
void Exchange::send(RequestKind kind, QByteArrayView request)
{
    m_kind = kind;
    m_request = request.toByteArray();
    m_state = State::Queued;
    // The line's silence first: after a stray burst, or after the last frame either way.
    const std::chrono::nanoseconds wait(m_quietFromNs + m_comm.frameGap().count() - nowNs());
    // With a gap of 4 ms and the last activity 1 ms ago, the wait is 3 ms; with stray bytes still
    // held it is the full 4 ms.
    if (m_stray.isEmpty() && wait.count() <= 0)
        sendNow();
    else
        armIn(m_stray.isEmpty() ? wait : std::max(wait, m_comm.frameGap()));
}

void Exchange::stop()
{
    m_timer.stop();
    m_state = State::Idle;
}

void Exchange::sendNow()
{
    // Told before m_sent goes up and while m_endedNs still stands for the previous request, which
    // the stray bytes are measured against.
    closeStray();
    m_received.clear();
    ++m_sent;
    // The failed request has already taken its sequence number, and it ends without sent() having
    // been emitted.
    if (!m_comm.WritePort(m_request.constData(), int(m_request.size()))) {
        end(Ending::WentNowhere);
        return;
    }
    const qint64 now = nowNs();
    // The write returns before the bytes have left, so their time on the wire is added. If they
    // need 8.3 ms and the timeout is 500 ms, the timer is set to 509 ms.
    m_lastByteOutNs = now + m_comm.wireTime(m_request.size()).count();
    m_quietFromNs = m_lastByteOutNs;
    m_state = State::Waiting;
    armIn(std::chrono::nanoseconds(m_lastByteOutNs - now) + m_timeout);
    emit sent(m_sent);
}

void Exchange::bytesArrived(const QByteArray &bytes, qint64 arrivedNs)
{
    // The mark may lie ahead, at the computed end of the request; an earlier arrival must not pull
    // it back.
    m_quietFromNs = std::max(m_quietFromNs, arrivedNs);
    if (m_state != State::Waiting && m_state != State::Receiving) {
        m_stray += bytes;
        if (m_state == State::Queued)
            armIn(m_comm.frameGap()); // the request waits for the stray burst's end
        else
            m_strayGap.start(std::chrono::ceil<std::chrono::milliseconds>(m_comm.frameGap()));
        return;
    }
    m_received += bytes;
    m_lastByteInNs = arrivedNs;
    if (m_kind == RequestKind::Read && m_received == m_request) {
        // An adapter's echo: the reply's first byte is still to come, as long again.
        m_state = State::Waiting;
        armIn(m_timeout);
        return;
    }
    m_state = State::Receiving;
    // Without a positive expected length only silence, or the longest frame, can end the reply.
    const qsizetype expected = expectedReplyLength(m_received, m_request);
    if ((expected > 0 && m_received.size() >= expected) || m_received.size() >= LongestFrame)
        complete();
    else
        armIn(m_comm.frameGap());
}

void Exchange::timerRanOut()
{
    switch (m_state) {
    case State::Queued: sendNow(); break;
    case State::Waiting: end(Ending::NoReply); break;
    case State::Receiving: complete(); break;
    case State::Idle: break;
    }
}

void Exchange::complete()
{
    const ReplyVerdict verdict = m_kind == RequestKind::Read
        ? judgeReadReply(m_received, m_request)
        : judgeConfigurationReply(m_received, m_request);
    end(endingOf(verdict), verdict);
}

void Exchange::end(Ending ending, const ReplyVerdict &verdict)
{
    m_timer.stop();
    // Idle is set before ended() goes out, so a slot connected to it may call send() at once.
    m_state = State::Idle;
    RequestOutcome outcome;
    outcome.sequence = m_sent;
    outcome.kind = m_kind;
    outcome.request = m_request;
    outcome.ending = ending;
    outcome.replyTimeout = m_timeout;
    // Other endings leave these fields alone, as m_lastByteInNs could still date from an earlier
    // request.
    if (outcome.endedByBurst()) {
        outcome.burst = m_received;
        outcome.verdict = verdict;
        outcome.roundTrip = roundTrip(m_lastByteOutNs, m_lastByteInNs);
    }
    if (outcome.failedNow())
        ++m_failed;
    outcome.sent = m_sent;
    outcome.failed = m_failed;
    m_endedNs = nowNs();
    m_lastTimedOut = ending == Ending::NoReply;
    emit ended(outcome);
}

void Exchange::closeStray()
{
    m_strayGap.stop();
    if (m_stray.isEmpty())
        return;
    const QByteArray bytes = std::exchange(m_stray, QByteArray());
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::nanoseconds(m_quietFromNs - m_endedNs));
    emit strayBytes(bytes, m_lastTimedOut && m_sent > 0,
                    std::max(after, std::chrono::milliseconds(0)));
}

void Exchange::portLost()
{
    if (m_state != State::Idle)
        end(Ending::PortLost);
}

void Exchange::armIn(std::chrono::nanoseconds wait)
{
    // Rounded up, since a timer firing early would cut the silence short: 3.2 ms becomes 4 ms. A
    // wait already over becomes 0.
    m_timer.start(
        std::max(std::chrono::ceil<std::chrono::milliseconds>(wait), std::chrono::milliseconds(0)));
}

} // namespace thsensor
