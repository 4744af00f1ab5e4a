#pragma once

#include <QLocale>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

// What a burst received after a request turned out to be, checked in this order.
enum class ReplyCheck {
    Valid, // a reading (address, 03, 04, four data bytes, CRC), or the configuration answered
    ExceptionReply, // function code with 0x80 set: the sensor refused the request
    TooShort, // fewer bytes than the answer has
    WrongFunction, // byte 1 is not the request's function code
    WrongByteCount, // byte 2 of a reading is not 0x04
    BadCrc, // the last two bytes are not the CRC of the others
    WrongAddress, // an intact answer, but from another sensor than the one asked
};

ReplyCheck CheckReadReply(const std::uint8_t *burst, std::size_t length,
                          std::optional<std::uint8_t> expectedAddress = std::nullopt);

// The answer to the 11-byte address-and-baud request: the sensor sends an 11-byte function-6
// frame back (the request itself, as a rule), from its old or its new address, with a right
// CRC. An adapter's echo of the request ahead of the answer is passed over; an echo alone
// cannot be told from the answer.
ReplyCheck CheckConfigurationReply(const std::uint8_t *burst, std::size_t length,
                                   const std::uint8_t *request);

// How many bytes at the start of a burst are the request itself, echoed by an RS485 adapter
// that hears its own transmission: the request's length, or 0.
std::size_t EchoLength(const std::uint8_t *burst, std::size_t length, const std::uint8_t *request,
                       std::size_t requestLength);
const char *ReplyCheckName(ReplyCheck check);

struct Reading
{
    QString temperature;
    QString humidity;
};

// Temperature (signed tenths of a degree) and humidity (tenths of a percent) from bytes 3-6.
// Nothing for a burst that does not reach byte 6.
std::optional<Reading> DecodeReading(const std::uint8_t *burst, std::size_t length,
                                     const QLocale &locale = QLocale());

// "25.3" for 253, "25" for 250.
QString FormatTenths(unsigned tenths, const QLocale &locale = QLocale());
