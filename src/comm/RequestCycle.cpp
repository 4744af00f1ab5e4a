#include "RequestCycle.h"

#include "Frames.h"
#include "Reply.h"
#include "TComm.h"
#include "TTimer.h"

RequestCycle::RequestCycle(TComm &comm, TTimer &replyTimer, TTimer &pollTimer, QObject *parent)
    : QObject(parent), m_comm(comm), Timer1(replyTimer), Timer2(pollTimer)
{}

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
    m_comm.WritePort(SendBuffer.data(), int(ReadRequestLength)); // a closed port times out
    sent(0x03);
}

void RequestCycle::Button2Click(const QString &oldAddressText, const QString &newAddressText,
                                const QString &baudText)
{
    BuildAddressBaudRequest(oldAddressText, newAddressText, baudText);
    m_comm.WritePort(SendBuffer.data(), int(AddressBaudRequestLength));
    sent(0x06);
}

void RequestCycle::TxCommReceiveData(const std::uint8_t *buffer, std::uint16_t length)
{
    Timer1.SetEnabled(false);
    if (LastFunctionCode == 0x06) {
        // The configuration reply is the sensor's own; any answer counts.
        emit statusChanged(Success);
    } else if (LastFunctionCode == 0x03) {
        // A burst that is not a whole, intact reading is a failure, not a stale success.
        if (CheckReadReply(buffer, length) != ReplyCheck::Valid) {
            emit statusChanged(Failure);
            return;
        }
        emit statusChanged(Success);
        const std::optional<Reading> reading = DecodeReading(buffer, length);
        emit readingChanged(reading->temperature, reading->humidity);
    }
}

void RequestCycle::Timer1Timer()
{
    Timer1.SetEnabled(false);
    if (LastFunctionCode == 0x03 || LastFunctionCode == 0x06)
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
