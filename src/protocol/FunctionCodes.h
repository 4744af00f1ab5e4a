// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace thsensor {

// Modbus function codes the sensor speaks.
constexpr std::uint8_t ReadHoldingRegisters = 0x03;
constexpr std::uint8_t SetAddressAndBaud = 0x06; // the sensor's own 11-byte frame
constexpr std::uint8_t ExceptionFlag = 0x80; // set in the function code of an exception reply
// The exceptions a gateway answers with for the device behind it.
constexpr std::uint8_t GatewayPathUnavailable = 0x0A;
constexpr std::uint8_t GatewayTargetFailed = 0x0B;

} // namespace thsensor
