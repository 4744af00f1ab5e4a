#include "Reply.h"

#include "Conversions.h"
#include "Crc.h"
#include "FunctionCodes.h"

#include <algorithm>

namespace {

constexpr std::size_t ReadingLength = 9;
constexpr std::size_t ExceptionLength = 5;
constexpr std::uint8_t TwoRegistersByteCount = 0x04;
constexpr std::size_t ConfigurationLength = 11;

bool crcMatches(const std::uint8_t *frame, std::size_t length)
{
    const std::uint16_t crc = Crc16Modbus(frame, length - 2);
    return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

} // namespace

ReplyCheck CheckReadReply(const std::uint8_t *burst, std::size_t length,
                          std::optional<std::uint8_t> expectedAddress)
{
    if (length >= ExceptionLength && burst[1] == (ReadHoldingRegisters | ExceptionFlag))
        return ReplyCheck::ExceptionReply;
    if (length < ReadingLength)
        return ReplyCheck::TooShort;
    if (burst[1] != ReadHoldingRegisters)
        return ReplyCheck::WrongFunction;
    if (burst[2] != TwoRegistersByteCount)
        return ReplyCheck::WrongByteCount;
    if (!crcMatches(burst, ReadingLength))
        return ReplyCheck::BadCrc;
    if (expectedAddress && burst[0] != *expectedAddress)
        return ReplyCheck::WrongAddress;
    return ReplyCheck::Valid;
}

ReplyCheck CheckConfigurationReply(const std::uint8_t *burst, std::size_t length,
                                   const std::uint8_t *request)
{
    if (length > ConfigurationLength
        && EchoLength(burst, length, request, ConfigurationLength) != 0) {
        burst += ConfigurationLength;
        length -= ConfigurationLength;
    }
    if (length >= ExceptionLength && burst[1] == (SetAddressAndBaud | ExceptionFlag))
        return ReplyCheck::ExceptionReply;
    if (length < ConfigurationLength)
        return ReplyCheck::TooShort;
    if (burst[1] != SetAddressAndBaud)
        return ReplyCheck::WrongFunction;
    if (!crcMatches(burst, ConfigurationLength))
        return ReplyCheck::BadCrc;
    const std::uint8_t oldAddress = request[0];
    const std::uint8_t newAddress = request[7];
    if (burst[0] != oldAddress && burst[0] != newAddress)
        return ReplyCheck::WrongAddress;
    return ReplyCheck::Valid;
}

std::size_t EchoLength(const std::uint8_t *burst, std::size_t length, const std::uint8_t *request,
                       std::size_t requestLength)
{
    if (requestLength == 0 || length < requestLength)
        return 0;
    return std::equal(request, request + requestLength, burst) ? requestLength : 0;
}

const char *ReplyCheckName(ReplyCheck check)
{
    switch (check) {
    case ReplyCheck::Valid: return "valid";
    case ReplyCheck::ExceptionReply: return "exception reply";
    case ReplyCheck::TooShort: return "too short";
    case ReplyCheck::WrongFunction: return "wrong function code";
    case ReplyCheck::WrongByteCount: return "wrong byte count";
    case ReplyCheck::BadCrc: return "bad CRC";
    case ReplyCheck::WrongAddress: return "wrong address";
    }
    return "unknown";
}

std::optional<Reading> DecodeReading(const std::uint8_t *burst, std::size_t length,
                                     const QLocale &locale)
{
    if (length < 7)
        return std::nullopt;
    const unsigned t = burst[3] * 256u + burst[4];
    const unsigned h = burst[5] * 256u + burst[6];
    // The sign test is strictly greater: 32768 itself reads as a positive 3276.8.
    const QString temperature
        = t > 32768 ? QLatin1Char('-') + FormatTenths(65536 - t, locale) : FormatTenths(t, locale);
    return Reading {temperature, FormatTenths(h, locale)};
}

QString FormatTenths(unsigned tenths, const QLocale &locale)
{
    return FloatToText(tenths / 10.0, locale);
}
