// SPDX-License-Identifier: MIT
#pragma once

#include "platform/serial/PortCheck.h"

#include <QString>
#include <QStringList>

namespace thsensor {

// What a person needs to know when the serial component would not open a device: why, and
// what to do about it.
QString explainOpenFailure(const PortRefusal &refusal);

// What a person needs to know when a serial device server's port ("tcp://gw1:4001") would not
// open or set up, or the server spoke first: why, and what to do about it. `failure` is a
// NetworkFailure; `reason` for NetworkFailure::ServerSpoke is the server's words as received.
QString explainNetworkFailure(const QString &name, int failure, const QString &reason);

// Where a serial device server's port name leads, for a message: "gw1 port 4001".
QString networkPlace(const QString &name);

// Of a server's words, at most this many characters are shown.
constexpr qsizetype ServerWordsShown = 200;

// The serial devices present, by their /dev paths (Qt's list, sorted).
QStringList presentSerialDevices();

// A device present, with what it says of itself: "FT232R USB UART · FTDI · serial A50285BI".
struct SerialDevice
{
    QString path;
    QString description; // empty when it says nothing
};
QList<SerialDevice> serialDevices();

// Who holds `device`, by its lock file, as sentences ending in a full stop: a live process
// other than this one ("… is in use by process 1234 (minicom). …"), this program itself (its
// own lock), a process of another host, a stale lock and who left it, or a file there that
// is not a lock file. Empty when there is no such file, or it cannot be read.
QString heldBy(const QString &device, const LockHolder &holder);

} // namespace thsensor
