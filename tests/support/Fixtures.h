// SPDX-License-Identifier: MIT
#pragma once

#include "protocol/Sensor.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

// Frames built from values, through the program's own register table and CRC; the literal
// hex stays only where it is the independent check (the protocol and libmodbus suites).
QByteArray readRequest(std::uint8_t address);
// One value a register, in tenths, in the register table's order.
QByteArray readingReply(std::uint8_t address,
                        const std::array<std::int32_t, thsensor::RegisterCount> &tenths);
QByteArray configurationRequest(std::uint8_t oldAddress, std::uint8_t newAddress,
                                std::int32_t baudRate);
QByteArray exceptionReply(std::uint8_t address, std::uint8_t functionCode,
                          std::uint8_t exceptionCode);
// A frame with its CRC spoiled: the last byte flipped.
QByteArray withBadCrc(QByteArray frame);

// A read request for address 1, and the sensor's answer to it: 25.3 °C, 62.5 %RH.
inline const QByteArray ReadRequest1 = readRequest(1);
inline const QByteArray Reply253_625 = readingReply(1, {253, 625});
inline const QString Success = QStringLiteral("Success!");
inline const QString Failure = QStringLiteral("Failure！");

// User plus system time of this process so far.
double processCpuMs();

// Resident memory of process `pid` (0: this one) in KB, from /proc; -1 when it has gone.
qint64 residentKb(qint64 pid = 0);

// Whether process `pid` has ended (reaped or not): a process's end is seen at once, without
// waiting for the event loop to deliver QProcess::finished.
bool hasEnded(qint64 pid);

// Whether process `pid` has a handler of its own for `signalNumber` in place, from /proc.
bool catchesSignal(qint64 pid, int signalNumber);
