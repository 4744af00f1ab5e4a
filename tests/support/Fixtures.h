// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

// A read request for address 1, and the sensor's answer to it: 25.3 °C, 62.5 %RH.
inline const QByteArray ReadRequest1 = QByteArray::fromHex("010300000002C40B");
inline const QByteArray Reply253_625 = QByteArray::fromHex("01030400FD0271AA87");
inline const QString Success = QStringLiteral("Success!");
inline const QString Failure = QStringLiteral("Failure！");

// User plus system time of this process so far.
double processCpuMs();
