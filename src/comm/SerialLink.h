// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace thsensor {

class TComm;

// Reopens the port with the name and baud rate a person typed. A baud text that is not a
// whole number, or not a positive one, throws, leaving the port closed with the new name
// recorded; an open failure throws ECommsError.
void reopenPort(TComm &comm, const QString &portText, const QString &baudText);

} // namespace thsensor
