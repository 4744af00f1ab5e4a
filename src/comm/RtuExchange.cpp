// SPDX-License-Identifier: MIT
#include "comm/RtuExchange.h"

#include "platform/core/LineTiming.h"
#include "platform/serial/TComm.h"
#include "protocol/Reply.h"

#include <algorithm>
#include <utility>

namespace thsensor {

namespace {

// A line that never falls silent is still told of, a burst a second.
constexpr qint64 LongestStrayBurstNs = 1'000'000'000;

} // namespace

// Keeps only what fits into the longest frame while the count goes on. With 250 bytes kept, 10
// more add 6 to bytes and 10 to count, so a flood cannot grow the buffer.
void StrayBurst::add(QByteArrayView some, qsizetype total)
{
    bytes += some.first(std::min(some.size(), RtuExchange::LongestFrame - bytes.size()));
    count += total;
}

RtuExchange::RtuExchange(TComm &comm, QObject *parent)
    : QObject(parent)
    , m_comm(comm)
{
    // Lets a StrayBurst travel through queued signal connections.
    qRegisterMetaType<StrayBurst>();
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    m_strayTimer.setSingleShot(true);
    m_strayTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &RtuExchange::timerRanOut);
    connect(&m_strayTimer, &QTimer::timeout, this, &RtuExchange::closeStray);
    connect(&m_comm, &TComm::OnBytesArrived, this, &RtuExchange::bytesArrived);
}

std::chrono::nanoseconds RtuExchange::silence() const
{
    // Below 3.5 characters no silence ends a frame, however short the allowance asked.
    return std::max<std::chrono::nanoseconds>(m_byteTimeout, m_comm.frameGap());
}

// The later of two times: full silence after the last byte heard, and the shorter frame gap after
// our own last byte. A stored 0 means nothing was heard or sent yet and asks for no wait.
qint64 RtuExchange::quietAtNs() const
{
    const qint64 afterHeard = m_heardNs == 0 ? 0 : m_heardNs + silence().count();
    const qint64 afterSent = m_lastByteOutNs == 0 ? 0 : m_lastByteOutNs + m_comm.frameGap().count();
    return std::max(afterHeard, afterSent);
}

std::chrono::nanoseconds RtuExchange::untilQuiet() const
{
    return std::chrono::nanoseconds(std::max<qint64>(0, quietAtNs() - nowNs()));
}

std::chrono::nanoseconds RtuExchange::longestQuietWait() const
{
    return std::max<std::chrono::nanoseconds>(m_timeout, silence());
}

// Queues the request even on a quiet line, so that tryToSend() alone decides. On a quiet line
// sent(), or ended() for a closed port, comes before send() returns.
void RtuExchange::send(RequestKind kind, QByteArrayView request)
{
    m_timer.stop();
    m_kind = kind;
    m_request = request.toByteArray();
    m_queuedNs = nowNs();
    m_heardWhileQueued = 0;
    m_state = State::Queued;
    tryToSend();
}

void RtuExchange::tryToSend()
{
    const qint64 now = nowNs();
    const qint64 quietAt = quietAtNs();
    if (now >= quietAt) {
        sendNow();
        return;
    }
    // Counted from the queuing, not from the last byte, so that a talking line cannot put it off
    // without end. Queued at 0 ms with a 500 ms timeout and a byte heard at 499 ms, the request
    // ends at 500 ms.
    const qint64 limit = m_queuedNs + longestQuietWait().count();
    if (now >= limit) {
        // Sent into someone else's frame it would be lost, and spoil theirs.
        ++m_sent;
        // The state is still Queued here, which is how end() knows that the request was held back.
        end(Ending::NoReply);
        return;
    }
    armAt(std::min(quietAt, limit));
}

void RtuExchange::stop()
{
    m_timer.stop();
    closeStray();
    m_state = State::Deaf;
}

void RtuExchange::sendNow()
{
    // Closes the older burst first, so that bytes from before this request do not join those that
    // come after it.
    closeStray();
    m_received.clear();
    m_firstByteInNs = 0;
    m_lastTimedOut = false;
    // Counted before the write, because end() takes m_sent as the sequence number even when the
    // port refuses.
    ++m_sent;
    if (!m_comm.WritePort(m_request.constData(), int(m_request.size()))) {
        end(Ending::WentNowhere);
        return;
    }
    const qint64 now = nowNs();
    // The write returns before the bytes have left the line, so their wire time is added. With 9
    // ms on the wire and a 500 ms timeout, the timer runs 509 ms from the write.
    m_lastByteOutNs = now + m_comm.wireTime(m_request.size()).count();
    m_waitFromNs = m_lastByteOutNs;
    m_state = State::Waiting;
    armAt(m_waitFromNs + std::chrono::nanoseconds(m_timeout).count());
    // Emitted last, so that a slot which stops or sends again is not overwritten by the state set
    // above.
    emit sent(m_sent, m_request, now);
}

void RtuExchange::bytesArrived(const QByteArray &bytes, qint64 arrivedNs)
{
    if (m_state == State::Deaf)
        return;
    // An older time stamp must not move the line's silence back.
    m_heardNs = std::max(m_heardNs, arrivedNs);
    QByteArrayView rest(bytes);
    while (!rest.isEmpty()) {
        if (m_state == State::Deaf)
            return; // stopped by whoever heard the reply
        if (m_state != State::Waiting && m_state != State::Receiving) {
            takeStray(rest.toByteArray(), arrivedNs);
            return;
        }
        if (m_received.isEmpty())
            m_firstByteInNs = arrivedNs;
        // Takes at most up to the longest frame. Of 300 bytes in one piece, 256 can join the reply
        // and 44 stay in rest for the next turn of the loop.
        const qsizetype taken = std::min(rest.size(), LongestFrame - m_received.size());
        m_received += rest.first(taken);
        rest = rest.sliced(taken);
        m_lastByteInNs = arrivedNs;
        // Only for a read: in Modbus the normal answer to function 6 repeats the request, so the
        // same bytes there are the reply itself.
        if (m_kind == RequestKind::Read && m_received == m_request) {
            // An adapter's echo: the reply's first byte is still to come, as long again.
            m_state = State::Waiting;
            m_waitFromNs = arrivedNs;
            armAt(arrivedNs + std::chrono::nanoseconds(m_timeout).count());
            continue;
        }
        m_state = State::Receiving;
        // An expected length of 0 ends nothing; then silence or the longest frame closes the
        // reply.
        const qsizetype expected = expectedReplyLength(m_received, m_request);
        if ((expected > 0 && m_received.size() >= expected) || m_received.size() >= LongestFrame) {
            complete(); // what else came with it is stray
            continue;
        }
        armAt(arrivedNs + silence().count());
    }
}

void RtuExchange::takeStray(const QByteArray &bytes, qint64 arrivedNs)
{
    // The first byte decides for the whole burst whether it is late.
    if (m_stray.count == 0) {
        m_stray.firstByteNs = arrivedNs;
        m_stray.late = m_lastTimedOut && m_sent > 0;
    }
    if (m_state == State::Queued)
        m_heardWhileQueued += bytes.size();
    m_stray.add(bytes, bytes.size());
    m_stray.lastByteNs = arrivedNs;
    if (arrivedNs - m_stray.firstByteNs >= LongestStrayBurstNs)
        closeStray();
    else
        m_strayTimer.start(std::chrono::ceil<std::chrono::milliseconds>(silence()));
    if (m_state == State::Queued)
        tryToSend(); // the request waits for the burst's end, up to its timeout
}

// One timer serves three waits, and the state tells which of them ran out.
void RtuExchange::timerRanOut()
{
    switch (m_state) {
    case State::Queued: tryToSend(); break;
    case State::Waiting:
        // An echo alone is judged as one; nothing at all is no reply.
        if (m_received.isEmpty())
            end(Ending::NoReply);
        else
            complete();
        break;
    case State::Receiving: complete(); break;
    case State::Idle:
    case State::Deaf: break;
    }
}

void RtuExchange::complete()
{
    const ReplyVerdict verdict = m_kind == RequestKind::Read
        ? judgeReadReply(m_received, m_request)
        : judgeConfigurationReply(m_received, m_request);
    end(endingOf(verdict), verdict);
}

void RtuExchange::end(Ending ending, const ReplyVerdict &verdict)
{
    const bool heldBack = m_state == State::Queued && ending == Ending::NoReply;
    m_timer.stop();
    // Idle before ended() goes out, so that a slot may send the next request at once.
    m_state = State::Idle;
    RequestOutcome outcome;
    outcome.sequence = m_sent;
    outcome.kind = m_kind;
    outcome.request = m_request;
    outcome.ending = ending;
    outcome.replyTimeout = m_timeout;
    outcome.heldBack = heldBack;
    if (heldBack)
        outcome.bytesMeanwhile = m_heardWhileQueued;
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
    // A held-back request never reached the line, so bytes that follow it cannot be its late
    // answer.
    m_lastTimedOut = ending == Ending::NoReply && !heldBack;
    emit ended(outcome);
}

void RtuExchange::closeStray()
{
    m_strayTimer.stop();
    if (m_stray.count == 0)
        return;
    // Emptied before the signal, so that bytes or a send() caused by a slot start a fresh burst.
    StrayBurst burst = std::exchange(m_stray, StrayBurst());
    burst.afterEnd = std::max(std::chrono::milliseconds(0),
                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::nanoseconds(burst.lastByteNs - m_endedNs)));
    emit strayBytes(burst);
}

void RtuExchange::portLost()
{
    if (isBusy())
        end(Ending::PortLost);
}

void RtuExchange::armAt(qint64 ns)
{
    // Rounded up: a wait is never cut short.
    const qint64 delay = std::max<qint64>(0, ns - nowNs());
    // 2,000,001 ns gives 3 ms and 2,000,000 ns gives 2 ms. A time already past gives 0, which
    // fires from the event loop and not inside this call.
    m_timer.start(std::chrono::milliseconds((delay + 999'999) / 1'000'000));
}

} // namespace thsensor
