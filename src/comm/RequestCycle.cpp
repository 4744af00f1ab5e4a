// SPDX-License-Identifier: MIT
#include "comm/RequestCycle.h"

#include "platform/core/TTimer.h"
#include "platform/core/LineTiming.h"
#include "platform/serial/TComm.h"
#include "protocol/Frames.h"
#include "protocol/FunctionCodes.h"

#include <utility>

namespace thsensor {

RequestCycle::RequestCycle(TComm &comm, TTimer &replyTimer, TTimer &pollTimer, QObject *parent)
    : QObject(parent)
    , m_comm(comm)
    , m_replyTimer(replyTimer)
    , m_pollTimer(pollTimer)
{
    connect(&m_comm, &TComm::OnPortLost, this, &RequestCycle::portLost);
    connect(&m_comm, &TComm::OnConnected, this, &RequestCycle::connected);
    connect(&m_comm, &TComm::OnClosed, this, [this] { m_held.clear(); });
    connect(&m_comm, &TComm::OnBytesArrived, this, &RequestCycle::bytesArrived);
}

void RequestCycle::bytesArrived(const QByteArray &bytes, qint64 arrivedNs)
{
    if (!isWaiting())
        return;
    if (m_bytesWhileWaiting == 0)
        m_firstByteNs = arrivedNs;
    m_bytesWhileWaiting += bytes.size();
    m_lastByteNs = arrivedNs;
}

namespace {

// Bytes that came no longer ago than this are still coming: a few reads of a USB adapter.
constexpr qint64 StillComingNs = 50'000'000;

} // namespace

bool RequestCycle::isWaiting() const
{
    return m_replyTimer.Enabled() && m_lastFunctionCode != 0;
}

void RequestCycle::send(RequestKind kind, QByteArrayView request)
{
    if (m_comm.IsConnecting()) {
        // A configuration asked for is not given up for a poll.
        if (kind == RequestKind::Configuration || m_held.isEmpty()) {
            m_held = request.toByteArray();
            m_heldKind = kind;
        }
        return;
    }
    m_request = request.toByteArray();
    // Written before anything is shown, so that repainting never delays the frame. The write
    // only queues what the driver did not take, so the reply timer is armed before any reply
    // can be handled.
    m_wentNowhere = !m_comm.WritePort(request.data(), int(request.size()));
    m_sentAt.start();
    m_writtenNs = nowNs();
    m_onLineNs = m_writtenNs + m_comm.wireTime(request.size()).count();
    m_lastFunctionCode = kind == RequestKind::Read ? ReadHoldingRegisters : SetAddressAndBaud;
    m_lostWhileWaiting = false;
    m_bytesWhileWaiting = 0;
    ++m_sent;
    m_lastFailed = false;
    m_replyTimer.SetEnabled(true);
    emit requestSent(m_sent, kind, m_request);
}

void RequestCycle::poll(const QString &addressText)
{
    send(RequestKind::Read, BuildReadRequest(addressText, SendBuffer));
}

void RequestCycle::configureSensor(const QString &oldAddressText, const QString &newAddressText,
                                   const QString &baudText)
{
    send(RequestKind::Configuration,
         BuildAddressBaudRequest(oldAddressText, newAddressText, baudText, SendBuffer));
}

void RequestCycle::takeBurst(QByteArrayView burst, qint64 lastByteNs)
{
    if (lastByteNs == 0)
        lastByteNs = nowNs();
    const bool late = !m_replyTimer.Enabled();
    if (m_lastFunctionCode == ReadHoldingRegisters) {
        // A burst that is not a whole, intact reading from the sensor asked is a failure, not
        // a stale success.
        const ReplyVerdict verdict = judgeReply(burst, m_request);
        // An adapter's echo, closed as a burst of its own because the sensor is slow: the
        // answer is still to come, so the wait goes on.
        if (verdict.check == ReplyCheck::EchoAlone)
            return;
        m_replyTimer.SetEnabled(false);
        end(endingOf(verdict), burst, verdict, lastByteNs, 0, late);
    } else if (m_lastFunctionCode == SetAddressAndBaud) {
        // A sensor may answer at its new rate, so anything but an intact refusal confirms.
        m_replyTimer.SetEnabled(false);
        const ReplyVerdict verdict = judgeReply(burst, m_request);
        end(endingOf(verdict), burst, verdict, lastByteNs, 0, late);
    } else {
        m_replyTimer.SetEnabled(false);
    }
}

void RequestCycle::replyTimedOut()
{
    m_replyTimer.SetEnabled(false);
    if (m_lastFunctionCode != ReadHoldingRegisters && m_lastFunctionCode != SetAddressAndBaud)
        return;
    const Ending ending = m_wentNowhere ? Ending::WentNowhere
        : m_lostWhileWaiting            ? Ending::PortLost
                                        : Ending::NoReply;
    // Bytes from soon after the request until the wait ends, still coming: the line never
    // fell silent long enough to close a burst, which is a flood, not a silence. A reply
    // whose burst is only still closing is not one.
    const qint64 silence = std::chrono::nanoseconds(m_comm.ReadIntervalTimeout).count();
    const qint64 stillComing = std::max<qint64>(StillComingNs, m_comm.wireTime(10).count());
    const bool flooded = ending == Ending::NoReply && m_bytesWhileWaiting > 0
        && m_firstByteNs - m_writtenNs < silence && nowNs() - m_lastByteNs < stillComing;
    end(ending, {}, {}, 0, flooded ? m_bytesWhileWaiting : 0);
}

void RequestCycle::portLost()
{
    // The reply timer still ends the wait, at its time; it then says what happened.
    if (isWaiting())
        m_lostWhileWaiting = true;
}

void RequestCycle::end(Ending ending, QByteArrayView burst, const ReplyVerdict &verdict,
                       qint64 lastByteNs, qsizetype bytesMeanwhile, bool late)
{
    RequestOutcome outcome;
    outcome.sequence = m_sent;
    outcome.late = late;
    outcome.kind
        = m_lastFunctionCode == SetAddressAndBaud ? RequestKind::Configuration : RequestKind::Read;
    outcome.request = m_request;
    outcome.burst = burst.toByteArray();
    outcome.ending = ending;
    outcome.verdict = verdict;
    // A burst's round trip is the sensor's and the line's, not the 200 ms silence that closed
    // it; a wait that ended without one lasted from the write.
    outcome.roundTrip = lastByteNs != 0 ? roundTrip(m_onLineNs, lastByteNs)
                                        : std::chrono::milliseconds(m_sentAt.elapsed());
    outcome.replyTimeout = m_replyTimer.Interval();
    outcome.bytesMeanwhile = bytesMeanwhile;
    // A request counts once, as its last outcome said of it: a late answer takes it off the
    // failed, a second bad burst adds nothing.
    if (ending != Ending::Stopped && outcome.failedNow() != m_lastFailed) {
        m_failed += outcome.failedNow() ? 1 : -1;
        m_lastFailed = outcome.failedNow();
    }
    outcome.sent = m_sent;
    outcome.failed = m_failed;
    emit requestEnded(outcome);
}

void RequestCycle::connected()
{
    if (m_pollTimer.Enabled()) {
        m_pollTimer.SetEnabled(false); // the next poll one interval from here
        m_pollTimer.SetEnabled(true);
    }
    if (m_held.isEmpty())
        return;
    const QByteArray request = std::exchange(m_held, QByteArray());
    send(m_heldKind, request);
}

void RequestCycle::startPolling()
{
    m_pollTimer.SetEnabled(true);
}

void RequestCycle::stopPolling()
{
    const bool waiting = isWaiting();
    m_replyTimer.SetEnabled(false);
    m_pollTimer.SetEnabled(false);
    m_held.clear();
    if (waiting)
        end(Ending::Stopped);
}

} // namespace thsensor
