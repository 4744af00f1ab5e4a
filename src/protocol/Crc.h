// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>

namespace thsensor {

// CRC-16/MODBUS of raw bytes.
std::uint16_t crc16Modbus(const std::uint8_t *data, std::size_t count);
inline std::uint16_t crc16Modbus(QByteArrayView bytes)
{
    return crc16Modbus(reinterpret_cast<const std::uint8_t *>(bytes.data()),
                       static_cast<std::size_t>(bytes.size()));
}

// CRC-16/MODBUS of the bytes written as hex text: digits are read in pairs from the start of
// each unbroken run of hex digits; anything else ends a run and drops a half-read pair.
std::uint16_t CRC_Check(const QString &hexText);

// The frame with its CRC appended, low byte first, as it goes on the wire.
QByteArray withCrc(QByteArray frame);

// The CRC of a payload as its two bytes go on the wire, low byte first.
std::array<std::uint8_t, 2> crcBytes(QByteArrayView payload);

// Whether the frame's last two bytes are the CRC of the bytes before them.
bool hasValidCrc(QByteArrayView frame);

} // namespace thsensor
