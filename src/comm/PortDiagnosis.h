// SPDX-License-Identifier: MIT
#pragma once

#include <QSerialPort>
#include <QString>
#include <QStringList>

namespace thsensor {

// The lock file Qt SerialPort takes for `device`, in the lock folder it uses: the first of the
// folders it knows that this user may read and that holds such a file or may be written. Empty
// where there is none, and where there are no lock files (Windows).
QString serialLockFile(const QString &device);

// Why `device` must not be handed to Qt's open at all, or nothing when it may be. Only names,
// file kinds and device numbers are looked at; nothing is opened, read or changed.
struct OpenRefusal
{
    bool refused = false;
    bool notASerialDevice = false; // else it is a device that cannot be opened
    QString why;
};
// Refused: a name holding a control character, a symbolic link loop, anything but a character
// device, a terminal that is no serial line (the controlling terminal, the console, a virtual
// console, the pseudo-terminal multiplexer), and a lock file in `lockFile`'s place that is not
// a regular file (a named pipe or a link there would stop Qt's open for good).
OpenRefusal checkBeforeOpen(const QString &device, const QString &lockFile);

// What a person needs to know when a device would not open: why, and what to do about it.
// Read from the device node, the user's groups and, only when the device is held, the lock
// file `lockFile`; nothing blocks and nothing is changed.
QString explainOpenFailure(const QString &device, QSerialPort::SerialPortError error,
                           const QString &qtReason, const QString &lockFile);

// What a person needs to know when a serial device server's port ("tcp://gw1:4001") would not
// open or set up: why, and what to do about it. `failure` is a NetworkFailure.
QString explainNetworkFailure(const QString &name, int failure, const QString &reason);

// The serial devices present, by their /dev paths (Qt's list, sorted).
QStringList presentSerialDevices();

// A device present, with what it says of itself: "FT232R USB UART · FTDI · serial A50285BI".
struct SerialDevice
{
    QString path;
    QString description; // empty when it says nothing
};
QList<SerialDevice> serialDevices();

// Who holds `device`, by its lock file at `lockFile`, as sentences ending in a full stop: a
// live process other than this one ("… is in use by process 1234 (minicom). …"), this
// program itself (its own lock), a stale lock and who left it, or a file there that is not a
// lock file. Empty when there is no such file, or it cannot be read.
// The file is opened without following links and without blocking, and only a regular file
// is read, a few bytes of it.
QString lockHolder(const QString &device, const QString &lockFile);

} // namespace thsensor
