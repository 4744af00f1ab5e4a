// SPDX-License-Identifier: MIT
#include "protocol/ModbusTcp.h"

#include "protocol/Crc.h"

namespace thsensor {

namespace {

// High byte first, unlike the CRC. The range is not checked, so callers make sure that at + 1 lies
// inside the view.
std::uint16_t bigEndianAt(QByteArrayView bytes, qsizetype at)
{
    return std::uint16_t((std::uint8_t(bytes[at]) << 8) | std::uint8_t(bytes[at + 1]));
}

void appendBigEndian(QByteArray &bytes, std::uint16_t value)
{
    bytes.append(char(value >> 8));
    bytes.append(char(value & 0xFF));
}

} // namespace

QByteArray mbapFromSerial(QByteArrayView serialFrame, std::uint16_t transaction)
{
    constexpr qsizetype Crc = 2;
    // A frame too long for the largest PDU also gives nothing: 256 bytes, 1 + 253 + 2, is the most
    // that passes.
    if (serialFrame.size() < 2 + Crc || serialFrame.size() - Crc > 1 + MaxPduLength)
        return {};
    const QByteArrayView unitAndPdu = serialFrame.first(serialFrame.size() - Crc);
    QByteArray frame;
    // The header's 7 bytes include the unit id, which unitAndPdu already holds: an 8-byte read
    // request becomes 6 + 6 = 12 bytes.
    frame.reserve(MbapHeaderLength - 1 + unitAndPdu.size());
    appendBigEndian(frame, transaction);
    appendBigEndian(frame, ModbusTcpProtocol);
    appendBigEndian(frame, std::uint16_t(unitAndPdu.size()));
    frame.append(unitAndPdu);
    return frame;
}

QByteArray MbapFrame::serial() const
{
    QByteArray frame;
    frame.reserve(1 + pdu.size() + 2);
    frame.append(char(unit));
    frame.append(pdu);
    return withCrc(std::move(frame));
}

MbapFrame takeMbapFrame(QByteArrayView received, std::uint16_t transaction)
{
    MbapFrame frame;
    // Six bytes reach through the length field; the unit id is already part of what that length
    // counts.
    if (received.size() < 6)
        return frame;
    frame.transaction = bigEndianAt(received, 0);
    frame.protocol = bigEndianAt(received, 2);
    frame.length = bigEndianAt(received, 4);
    if (frame.protocol != ModbusTcpProtocol) {
        frame.check = MbapCheck::WrongProtocol;
        return frame;
    }
    if (frame.length < 2 || frame.length > 1 + MaxPduLength) {
        frame.check = MbapCheck::BadLength;
        return frame;
    }
    // A two-register reading has length 7, so its frame takes 13 bytes.
    const qsizetype size = 6 + qsizetype(frame.length);
    if (received.size() < size)
        return frame;
    frame.size = size;
    frame.unit = std::uint8_t(received[6]);
    frame.pdu = received.sliced(MbapHeaderLength, size - MbapHeaderLength).toByteArray();
    // The size is set for another request's frame too, so that a caller can step past it.
    frame.check = frame.transaction == transaction ? MbapCheck::Whole : MbapCheck::OtherTransaction;
    return frame;
}

} // namespace thsensor
