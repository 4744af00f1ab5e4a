// SPDX-License-Identifier: MIT
#pragma once

#include "protocol/Sensor.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>

namespace thsensor {

// Both requests are built in one 11-byte buffer; a request writes only the bytes it uses,
// the rest keep what the previous request left there.
using FrameBuffer = std::array<std::uint8_t, 11>;

// The program's one buffer, zero at start and alive for the whole run.
extern FrameBuffer SendBuffer;

constexpr std::size_t ReadRequestLength = 8;
// Bytes 2-6 of the address-and-baud frame, the sensor's own: register 0, one register of two
// bytes, which are the new address and the baud code.
constexpr std::array<std::uint8_t, 5> ConfigurationLayout = {0x00, 0x00, 0x00, 0x01, 0x02};
constexpr std::size_t AddressBaudRequestLength = 11;

// "01 03 " for bytes 01 03: two upper-case digits and a blank per byte.
QString BytesToHexText(const std::uint8_t *bytes, std::size_t count);

// The bytes of a buffer that one request uses.
inline QByteArrayView requestBytes(const FrameBuffer &buffer, std::size_t length)
{
    return QByteArrayView(buffer.data(), qsizetype(length));
}

// Read the sensor's registers (the register table) at the address; fills bytes 0-7 and
// returns them. Throws EConvertError for a text that is not a whole number or not an address
// 0-255, leaving the bytes written before the failure.
QByteArrayView BuildReadRequest(const QString &addressText, FrameBuffer &buffer);
QByteArrayView BuildReadRequest(std::uint8_t address, FrameBuffer &buffer);

// The sensor's own function-6 frame that moves it to a new address and baud rate; fills all
// 11 bytes and returns them. Throws EConvertError for a bad address or baud text, as
// BuildReadRequest does.
QByteArrayView BuildAddressBaudRequest(const QString &oldAddressText, const QString &newAddressText,
                                       const QString &baudText, FrameBuffer &buffer);

// Frames a sensor sends: its reading (one value a register of the table, as on the line:
// negative temperatures as their 16-bit complement) and a refusal.
QByteArray buildReadingReply(std::uint8_t address,
                             const std::array<std::int32_t, RegisterCount> &values);
QByteArray buildExceptionReply(std::uint8_t address, std::uint8_t functionCode,
                               std::uint8_t exceptionCode);

} // namespace thsensor
