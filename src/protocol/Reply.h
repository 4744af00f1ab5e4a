// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArrayView>
#include <QLocale>
#include <QString>

#include <array>
#include <cstdint>

namespace thsensor {

// What a burst received after a request turned out to be, checked in this order.
enum class ReplyCheck {
    Valid, // a reading (address, 03, 04, four data bytes, CRC), or the configuration answered
    EchoAlone, // the request itself and nothing more: an adapter's echo, the answer still to come
    ExceptionReply, // function code with 0x80 set: the sensor refused the request
    TooShort, // fewer bytes than the answer has
    WrongFunction, // byte 1 is not the request's function code
    WrongByteCount, // byte 2 of a reading is not 0x04
    BadCrc, // the last two bytes are not the CRC of the others
    WrongAddress, // an intact answer, but from another sensor than the one asked
};

struct Reading
{
    QString temperature;
    QString humidity;
};

// A burst judged against the request that was sent: the reading, or why there is none, with
// what it takes to tell a person why.
struct ReplyVerdict
{
    ReplyCheck check = ReplyCheck::TooShort;
    Reading reading; // a read answered: the decoded values
    qsizetype length = 0; // the answer's bytes, after any echo of the request
    std::uint8_t functionCode = 0; // as received (WrongFunction)
    std::uint8_t exceptionCode = 0; // ExceptionReply
    std::uint8_t address = 0; // who answered (WrongAddress)
    std::array<std::uint8_t, 2> receivedCrc {}; // BadCrc, both as they go on the line
    std::array<std::uint8_t, 2> computedCrc {};

    bool IsAnswer() const { return check == ReplyCheck::Valid; }
};

// The answer to a read request (address, 03, 00 00, 00 02, CRC). An adapter's echo of the
// request ahead of the answer is passed over; the echo alone is EchoAlone.
ReplyVerdict JudgeReadReply(QByteArrayView burst, QByteArrayView request,
                            const QLocale &locale = QLocale());

// The answer to the 11-byte address-and-baud request: the sensor sends an 11-byte function-6
// frame back (the request itself, as a rule), from its old or its new address, with a right
// CRC. An adapter's echo ahead of the answer is passed over; an echo alone cannot be told from
// the answer, so it is one.
ReplyVerdict JudgeConfigurationReply(QByteArrayView burst, QByteArrayView request);

const char *ReplyCheckName(ReplyCheck check);

// Why a verdict is not an answer, in a few words: "wrong CRC: received 12 34, computed C4 0B".
QString DescribeVerdict(const ReplyVerdict &verdict);

// The meaning of a Modbus exception code: 2 -> "illegal data address".
QString ExceptionMeaning(std::uint8_t code);

// "25.3" for 253, "25" for 250.
QString FormatTenths(unsigned tenths, const QLocale &locale = QLocale());

} // namespace thsensor
