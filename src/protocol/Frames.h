// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace thsensor {

// Both requests are built in one 11-byte buffer; a request writes only the bytes it uses,
// the rest keep what the previous request left there.
using FrameBuffer = std::array<std::uint8_t, 11>;

// The program's one buffer, zero at start and alive for the whole run.
extern FrameBuffer SendBuffer;

constexpr std::size_t ReadRequestLength = 8;
constexpr std::size_t AddressBaudRequestLength = 11;

// "01 03 " for bytes 01 03: two upper-case digits and a blank per byte.
QString BytesToHexText(const std::uint8_t *bytes, std::size_t count);

// The sensor's code for a baud text ("1200" -> 3 ... "19200" -> 7); exact match only.
std::optional<std::uint8_t> BaudCode(const QString &baudText);

// The bytes of a buffer that one request uses.
inline QByteArrayView RequestBytes(const FrameBuffer &buffer, std::size_t length)
{
    return QByteArrayView(buffer.data(), qsizetype(length));
}

// Read holding registers 0 and 1 at the address; fills bytes 0-7 and returns them. Throws
// EConvertError for a text that is not a whole number or not an address 0-255, leaving the
// bytes written before the failure.
QByteArrayView BuildReadRequest(const QString &addressText, FrameBuffer &buffer);

// The sensor's own function-6 frame that moves it to a new address and baud rate; fills all
// 11 bytes and returns them. Throws EConvertError for a bad address or baud text, as
// BuildReadRequest does.
QByteArrayView BuildAddressBaudRequest(const QString &oldAddressText, const QString &newAddressText,
                                       const QString &baudText, FrameBuffer &buffer);

} // namespace thsensor
