#include "RequestCycle.h"

#include "Frames.h"
#include "FunctionCodes.h"
#include "Reply.h"
#include "TComm.h"
#include "TTimer.h"

RequestCycle::RequestCycle(TComm &comm, TTimer &replyTimer, TTimer &pollTimer, QObject *parent)
    : QObject(parent)
    , m_comm(comm)
    , Timer1(replyTimer)
    , Timer2(pollTimer)
{
}

void RequestCycle::sent(std::uint8_t functionCode)
{
    // The write only queues the frame, so the reply timer is armed before any reply can be
    // handled.
    LastFunctionCode = functionCode;
    Timer1.SetEnabled(true);
    emit statusChanged(QString());
}

void RequestCycle::Timer2Timer(const QString &addressText)
{
    BuildReadRequest(addressText);
    m_readRequest = SendBuffer;
    m_comm.WritePort(SendBuffer.data(), int(ReadRequestLength)); // a closed port times out
    sent(ReadHoldingRegisters);
}

void RequestCycle::Button2Click(const QString &oldAddressText, const QString &newAddressText,
                                const QString &baudText)
{
    BuildAddressBaudRequest(oldAddressText, newAddressText, baudText);
    m_configurationRequest = SendBuffer;
    m_comm.WritePort(SendBuffer.data(), int(AddressBaudRequestLength));
    sent(SetAddressAndBaud);
}

void RequestCycle::TxCommReceiveData(const std::uint8_t *buffer, std::uint16_t length)
{
    // An adapter's echo of the read request, closed as a burst of its own because the sensor
    // is slow: the answer is still to come, so the wait goes on.
    if (LastFunctionCode == ReadHoldingRegisters
        && EchoLength(buffer, length, m_readRequest.data(), ReadRequestLength) == length)
        return;
    Timer1.SetEnabled(false);
    if (LastFunctionCode == SetAddressAndBaud) {
        // Only the sensor's answer counts: a stray byte or a refusal must not tell the user
        // that the sensor took its new address.
        const ReplyCheck check
            = CheckConfigurationReply(buffer, length, m_configurationRequest.data());
        emit statusChanged(check == ReplyCheck::Valid ? Success : Failure);
    } else if (LastFunctionCode == ReadHoldingRegisters) {
        // A burst that is not a whole, intact reading from the sensor asked is a failure, not
        // a stale success. An adapter's echo of the request ahead of it is passed over.
        const std::size_t echo
            = EchoLength(buffer, length, m_readRequest.data(), ReadRequestLength);
        const std::uint8_t *reply = buffer + echo;
        const std::size_t replyLength = length - echo;
        if (CheckReadReply(reply, replyLength, m_readRequest[0]) != ReplyCheck::Valid) {
            emit statusChanged(Failure);
            return;
        }
        emit statusChanged(Success);
        const std::optional<Reading> reading = DecodeReading(reply, replyLength);
        emit readingChanged(reading->temperature, reading->humidity);
    }
}

void RequestCycle::Timer1Timer()
{
    Timer1.SetEnabled(false);
    if (LastFunctionCode == ReadHoldingRegisters || LastFunctionCode == SetAddressAndBaud)
        emit statusChanged(Failure);
}

void RequestCycle::Button8Click()
{
    Timer2.SetEnabled(true); // the first request goes out one interval later
}

void RequestCycle::Button1Click()
{
    Timer1.SetEnabled(false);
    Timer2.SetEnabled(false);
}
