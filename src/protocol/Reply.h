// SPDX-License-Identifier: MIT
#pragma once

#include "protocol/FunctionCodes.h"
#include "protocol/Sensor.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QLocale>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace thsensor {

// What a burst received after a request turned out to be. Checked as libmodbus checks a
// confirmation: integrity first (enough bytes, the CRC), then the answering address, then an
// exception, then function, byte count and length. Bytes whose CRC is wrong say nothing about
// what they seem to be.
enum class ReplyCheck {
    Valid, // a reading from the sensor asked; for a configuration, the copy of the request
    EchoAlone, // the read request itself and nothing more: an adapter's echo, the answer to come
    TooShort, // fewer bytes than the answer has
    BadCrc, // the last two bytes of the answer are not the CRC of the others
    WrongAddress, // an intact frame, but from another device than the one asked
    ExceptionReply, // intact, from the one asked, function code with 0x80 set: it refused
    WrongFunction, // intact, but byte 1 is not the request's function code
    WrongByteCount, // intact, but its byte count or length is not the register table's
    NotACopy, // after a configuration: something came back, but not the request's copy
};
inline constexpr int ReplyCheckCount = int(ReplyCheck::NotACopy) + 1;

// The registers of one reading, in tenths, in the order of the register table.
struct Reading
{
    std::array<std::int32_t, RegisterCount> tenths {};

    std::int32_t temperature() const { return tenths[Temperature]; }
    std::int32_t humidity() const { return tenths[Humidity]; }
    friend bool operator==(const Reading &a, const Reading &b) { return a.tenths == b.tenths; }
};

// The values of a reading, read from bytes 3 on as the register table says. Nothing when the
// bytes do not reach that far: no byte past them is read.
std::optional<Reading> DecodeReading(QByteArrayView answer);

// A burst judged against the request that was sent: the reading, or why there is none, with
// what it takes to tell a person why.
struct ReplyVerdict
{
    ReplyCheck check = ReplyCheck::TooShort;
    Reading reading; // a read answered: the decoded values
    qsizetype echo = 0; // bytes of an adapter's echo of the request ahead of the answer
    qsizetype length = 0; // the answer's bytes, after any echo of the request
    qsizetype extra = 0; // bytes after a whole answer, taken no notice of
    QByteArray answer; // NotACopy: what came back instead
    std::uint8_t functionCode = 0; // as received (WrongFunction)
    std::uint8_t exceptionCode = 0; // ExceptionReply
    std::uint8_t address = 0; // who answered (WrongAddress)
    std::array<std::uint8_t, 2> receivedCrc {}; // BadCrc, both as they go on the line
    std::array<std::uint8_t, 2> computedCrc {};

    // The request counts as answered: "Success!".
    bool isAnswer() const { return check == ReplyCheck::Valid || check == ReplyCheck::NotACopy; }
    // A gateway's exception: it speaks for a device it could not reach, not the device itself.
    bool fromGateway() const
    {
        return check == ReplyCheck::ExceptionReply
            && (exceptionCode == GatewayPathUnavailable || exceptionCode == GatewayTargetFailed);
    }
};

// How many bytes make the whole answer to the request, given the first bytes received (an echo
// of the request ahead of it counted in): 0 while too few have come to tell.
qsizetype expectedReplyLength(QByteArrayView received, QByteArrayView request);

// A burst judged against the request it answers, whichever of the two requests that was: the
// one judgement the cycle, the search and the traffic log share.
ReplyVerdict judgeReply(QByteArrayView burst, QByteArrayView request);

// The answer to a read request. An adapter's echo of the request ahead of the answer is
// passed over; the echo alone is EchoAlone. Bytes after a whole answer are counted in extra.
ReplyVerdict judgeReadReply(QByteArrayView burst, QByteArrayView request);

// The answer to the 11-byte address-and-baud request. A sensor may move to its new rate
// before it answers, so anything that comes back counts as its answer, except an intact
// refusal from the sensor asked; the copy of the request is Valid, anything else NotACopy with
// its bytes.
ReplyVerdict judgeConfigurationReply(QByteArrayView burst, QByteArrayView request);

const char *replyCheckName(ReplyCheck check);

// What a verdict says, in a few words: "wrong CRC: received 12 34, computed C4 0B".
QString describeVerdict(const ReplyVerdict &verdict);

// The meaning of a Modbus exception code: 2 -> "illegal data address".
QString exceptionMeaning(std::uint8_t code);

// "25.3" for 253, "25" for 250, "-0.1" for -1, in the locale's decimal separator.
QString FormatTenths(std::int32_t tenths, const QLocale &locale = QLocale());

} // namespace thsensor
