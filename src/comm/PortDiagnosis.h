// SPDX-License-Identifier: MIT
#pragma once

#include <QSerialPort>
#include <QString>
#include <QStringList>

namespace thsensor {

// What a person needs to know when a device would not open: why, and what to do about it.
// Read from the device node, the serial devices present and the lock files of other
// programs, after the failure; nothing is changed.
QString ExplainOpenFailure(const QString &device, QSerialPort::SerialPortError error,
                           const QString &qtReason);

// The serial devices present, by their /dev paths (Qt's list, sorted).
QStringList PresentSerialDevices();

// A device present, with what it says of itself: "FT232R USB UART · FTDI · serial A50285BI".
struct SerialDevice
{
    QString path;
    QString description; // empty when it says nothing
};
QList<SerialDevice> SerialDevices();

// The program holding `device` by its lock file ("process 1234 (minicom)"), or empty when
// there is no such file or its process is gone.
QString LockHolder(const QString &device);

} // namespace thsensor
