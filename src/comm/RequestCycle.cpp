// SPDX-License-Identifier: MIT
#include "comm/RequestCycle.h"

#include "platform/TComm.h"
#include "protocol/Frames.h"
#include "protocol/FunctionCodes.h"
#include "protocol/Reply.h"

namespace thsensor {

RequestCycle::RequestCycle(TComm &comm, std::chrono::milliseconds replyTimeout,
                           std::chrono::milliseconds pollInterval, QObject *parent)
    : QObject(parent)
    , m_comm(comm)
    , m_replyTimer(new TTimer(replyTimeout, this))
    , m_pollTimer(new TTimer(pollInterval, this))
{
}

void RequestCycle::sent(std::uint8_t functionCode, QByteArrayView request)
{
    m_request = request.toByteArray();
    // Written before the status is cleared, so that repainting never delays the frame. The
    // write only queues what the driver did not take, so the reply timer is armed before any
    // reply can be handled.
    m_wentNowhere = !m_comm.WritePort(request.data(), int(request.size()));
    m_sentAt.start();
    m_lastFunctionCode = functionCode;
    ++m_sent;
    m_lastFailed = false;
    m_replyTimer->SetEnabled(true);
    m_status.clear();
    emit statusChanged(m_status);
}

void RequestCycle::poll(const QString &addressText)
{
    sent(ReadHoldingRegisters, BuildReadRequest(addressText, SendBuffer));
}

void RequestCycle::configureSensor(const QString &oldAddressText, const QString &newAddressText,
                                   const QString &baudText)
{
    sent(SetAddressAndBaud,
         BuildAddressBaudRequest(oldAddressText, newAddressText, baudText, SendBuffer));
}

void RequestCycle::takeBurst(QByteArrayView burst)
{
    if (m_lastFunctionCode == ReadHoldingRegisters) {
        // A burst that is not a whole, intact reading from the sensor asked is a failure, not
        // a stale success.
        const ReplyVerdict verdict = JudgeReadReply(burst, m_request);
        // An adapter's echo, closed as a burst of its own because the sensor is slow: the
        // answer is still to come, so the wait goes on.
        if (verdict.check == ReplyCheck::EchoAlone)
            return;
        m_replyTimer->SetEnabled(false);
        finish(verdict.IsAnswer(), DescribeVerdict(verdict));
        if (verdict.IsAnswer())
            emit readingChanged(verdict.reading.temperature, verdict.reading.humidity);
    } else if (m_lastFunctionCode == SetAddressAndBaud) {
        // Only the sensor's answer counts: a stray byte or a refusal must not tell the user
        // that the sensor took its new address.
        m_replyTimer->SetEnabled(false);
        const ReplyVerdict verdict = JudgeConfigurationReply(burst, m_request);
        finish(verdict.IsAnswer(), DescribeVerdict(verdict));
    } else {
        m_replyTimer->SetEnabled(false);
    }
}

void RequestCycle::replyTimedOut()
{
    m_replyTimer->SetEnabled(false);
    if (m_lastFunctionCode != ReadHoldingRegisters && m_lastFunctionCode != SetAddressAndBaud)
        return;
    finish(false,
           m_wentNowhere
               ? QStringLiteral("the request went nowhere: the port is closed")
               : QStringLiteral("no reply within %1 ms").arg(m_replyTimer->Interval().count()));
}

void RequestCycle::finish(bool success, const QString &reason)
{
    m_reason = success ? QStringLiteral("round trip %1 ms").arg(m_sentAt.elapsed()) : reason;
    // A request counts once, as the status last said of it: a late answer takes it off the
    // failed, a second bad burst adds nothing.
    if (success == m_lastFailed) {
        m_failed += success ? -1 : 1;
        m_lastFailed = !success;
    }
    m_status = success ? Success : Failure;
    emit statusChanged(m_status);
}

QString RequestCycle::StatusExplanation() const
{
    const QString counts = QStringLiteral("%1 of %2 request%3 failed")
                               .arg(m_failed)
                               .arg(m_sent)
                               .arg(m_sent == 1 ? "" : "s");
    if (m_status.isEmpty())
        return m_sent == 0 ? QStringLiteral("No request sent yet")
                           : QStringLiteral("Waiting for the reply · ") + counts;
    return m_status + QStringLiteral(" — ") + m_reason + QStringLiteral(" · ") + counts;
}

void RequestCycle::startPolling()
{
    m_pollTimer->SetEnabled(true);
}

void RequestCycle::stopPolling()
{
    m_replyTimer->SetEnabled(false);
    m_pollTimer->SetEnabled(false);
}

} // namespace thsensor
