// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <functional>

class QObject;

namespace thsensor {

class ECommsError;
class TComm;

// Opens the port, and when it will not open, says why and what to do about it beside the
// serial component's message (ECommsError with its detail filled).
void openPort(TComm &comm);

// The open failure TComm::OnOpenFailed tells of, explained as openPort explains its own.
ECommsError networkOpenFailure(const QString &device, int failure, const QString &reason);

// Reopens the port with the name and baud rate a person typed. A baud text that is not a
// whole number, or not a positive one, throws, leaving the port closed with the new name
// recorded; an open failure throws ECommsError, explained as openPort does.
void reopenPort(TComm &comm, const QString &portText, const QString &baudText);

// Runs `go` once the port carries what it is given: now, or when a serial device server's port
// that is still connecting is connected; never when the port closes first. `context` ends it
// too.
void whenConnected(TComm &comm, QObject *context, std::function<void()> go);

} // namespace thsensor
