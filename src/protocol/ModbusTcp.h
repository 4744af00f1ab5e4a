// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

namespace thsensor {

// Modbus TCP carries the serial frame's address and PDU behind an MBAP header (transaction id,
// protocol 0, the length of what follows) and leaves the CRC to TCP. Frames are translated to
// and from the serial form here, so that one judgement of a reply serves both transports.
constexpr qsizetype MbapHeaderLength = 7; // transaction, protocol, length, unit id
constexpr std::uint16_t ModbusTcpProtocol = 0;
constexpr qsizetype MaxPduLength = 253;
constexpr std::uint16_t ModbusTcpDefaultPort = 502;

// The request as a gateway takes it: the serial frame's address as the unit id, its function
// and data as the PDU; its last two bytes, the CRC, are dropped. Nothing for a frame too short
// to hold an address, a function and a CRC.
QByteArray mbapFromSerial(QByteArrayView serialFrame, std::uint16_t transaction);

// How the first frame of a stream from a gateway stands, checked in this order: the header's
// protocol and length, then whether all of it has come, then the transaction asked.
enum class MbapCheck {
    Whole, // this request's frame, all of it
    Incomplete, // too few bytes yet to tell or to hold the length the header gives
    WrongProtocol, // a protocol id other than 0: no Modbus TCP frame
    BadLength, // a length that no Modbus frame has (less than a unit id and a function, or more
               // than the largest PDU)
    OtherTransaction, // a whole frame, but another request's
};

struct MbapFrame
{
    MbapCheck check = MbapCheck::Incomplete;
    std::uint16_t transaction = 0;
    std::uint16_t protocol = 0;
    std::uint16_t length = 0; // as the header says: the unit id and the PDU
    std::uint8_t unit = 0;
    qsizetype size = 0; // the bytes the frame takes of the stream; 0 unless whole
    QByteArray pdu;

    // The frame as a serial line carries it: the unit id as the address, the PDU and their CRC.
    QByteArray serial() const;
};

// The first frame of what a gateway sent, judged against the transaction of the request.
MbapFrame takeMbapFrame(QByteArrayView received, std::uint16_t transaction);

} // namespace thsensor
