// SPDX-License-Identifier: MIT
#include "protocol/Crc.h"

namespace thsensor {

namespace {

// Reflected form of polynomial 0x8005; init 0xFFFF, no final XOR. Callers put the low byte
// first on the wire.
constexpr std::uint16_t Polynomial = 0xA001;
constexpr std::uint16_t Initial = 0xFFFF;

// No caller checksums more than 9 bytes; pairs past this many are ignored.
constexpr std::size_t MaxDecodedBytes = 256;

int hexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    return -1;
}

} // namespace

std::uint16_t crc16Modbus(const std::uint8_t *data, std::size_t count)
{
    std::uint16_t crc = Initial;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ Polynomial : crc >> 1;
    }
    return crc;
}

std::array<std::uint8_t, 2> crcBytes(QByteArrayView payload)
{
    const std::uint16_t crc = crc16Modbus(payload);
    return {std::uint8_t(crc & 0xFF), std::uint8_t(crc >> 8)};
}

QByteArray withCrc(QByteArray frame)
{
    const auto crc = crcBytes(frame);
    frame.append(char(crc[0])).append(char(crc[1]));
    return frame;
}

bool hasValidCrc(QByteArrayView frame)
{
    if (frame.size() < 3)
        return false;
    const auto crc = crcBytes(frame.chopped(2));
    return std::uint8_t(frame[frame.size() - 2]) == crc[0]
        && std::uint8_t(frame[frame.size() - 1]) == crc[1];
}

std::uint16_t CRC_Check(const QString &hexText)
{
    std::array<std::uint8_t, MaxDecodedBytes> bytes {};
    std::size_t count = 0;
    int high = -1; // first digit of the pair being read, or -1

    for (const QChar c : hexText) {
        const int digit = hexDigit(c.unicode());
        if (digit < 0) {
            high = -1;
        } else if (high < 0) {
            high = digit;
        } else {
            if (count < bytes.size())
                bytes[count++] = static_cast<std::uint8_t>(high * 16 + digit);
            high = -1;
        }
    }
    return crc16Modbus(bytes.data(), count);
}

} // namespace thsensor
