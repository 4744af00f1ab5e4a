// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

#include <chrono>
#include <cstdint>

namespace thsensor {

// How long a frame's bytes may pause between pieces before what came is taken as all there is:
// a USB adapter hands bytes on in pieces (an FTDI adapter every 16 ms by default).
constexpr std::chrono::milliseconds ByteAllowance {50};

// The clock the line is timed by: monotonic nanoseconds, the one TComm stamps its pieces with,
// so that every time taken from it compares with theirs.
qint64 nowNs();

// Start bit, data bits, parity bit, stop bits: 10 for 8N1, the sensor's framing.
double bitsPerCharacter(int dataBits = 8, bool parity = false, double stopBits = 1);

// The time `bytes` take on the line at `baudRate`.
std::chrono::nanoseconds wireTime(qsizetype bytes, std::int32_t baudRate,
                                  double bitsPerCharacter = thsensor::bitsPerCharacter());

// From a request's last byte on the line to its reply's last byte, in whole milliseconds, never
// below 0: the round trip every display and output gives.
std::chrono::milliseconds roundTrip(qint64 requestOnLineNs, qint64 replyLastByteNs);

// The silence that ends a Modbus RTU frame: 3.5 characters, and 1.75 ms above 19200 baud,
// where Modbus fixes it instead.
std::chrono::nanoseconds frameGap(std::chrono::nanoseconds characterTime);

} // namespace thsensor
