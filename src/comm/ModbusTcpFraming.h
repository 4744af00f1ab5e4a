// SPDX-License-Identifier: MIT
#pragma once

#include "platform/serial/LineFraming.h"
#include "protocol/ModbusTcp.h"

#include <QByteArray>

#include <cstdint>
#include <functional>

namespace thsensor {

class TComm;

// A Modbus TCP gateway's line: every request goes behind an MBAP header of a transaction of
// its own; a reply comes back as its serial form, the unit id as the address, so that the one
// judgement of a serial reply serves (its CRC is made here, there being none to check). What
// is not this request's frame, or no Modbus TCP frame at all, is taken out and told.
class ModbusTcpFraming : public LineFraming
{
public:
    QByteArray toLine(QByteArrayView serialFrame) override;
    QByteArray fromLine(QByteArrayView received) override;
    void reset() override;

    std::uint16_t transaction() const { return m_transaction; }
    // A frame taken out: another transaction's, or bytes that are no Modbus TCP frame (the
    // rest of what had come is dropped with them, there being no telling where a frame starts).
    std::function<void(const MbapFrame &frame, const QByteArray &bytes)> refused;

private:
    std::uint16_t m_transaction = 0;
    QByteArray m_received;
};

// Whether the port's name is a gateway's: the framing goes with it, and only then.
void frameForPort(TComm &comm);

// What a frame taken out was, in a few words: "a reply to transaction 4, not to 5".
QString describeRefusal(const MbapFrame &frame, std::uint16_t asked);

} // namespace thsensor
