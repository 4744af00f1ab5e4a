#pragma once

#include <QLocale>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

// What a burst received after a read request turned out to be, checked in this order.
enum class ReplyCheck {
    Valid, // address, 03, 04, four data bytes, CRC: a reading
    ExceptionReply, // function 0x83: the sensor refused the request
    TooShort, // fewer than the 9 bytes of a reading
    WrongFunction, // byte 1 is not 0x03
    WrongByteCount, // byte 2 is not 0x04
    BadCrc, // bytes 7-8 are not the CRC of bytes 0-6
    WrongAddress, // an intact reading, but from another sensor than the one asked
};

ReplyCheck CheckReadReply(const std::uint8_t *burst, std::size_t length,
                          std::optional<std::uint8_t> expectedAddress = std::nullopt);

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
                                     const QLocale &locale = QLocale::system());

// "25.3" for 253, "25" for 250.
QString FormatTenths(unsigned tenths, const QLocale &locale = QLocale::system());
