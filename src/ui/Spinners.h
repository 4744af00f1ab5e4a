// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace thsensor {

// One step of an address box. Inside 0-255 a step never leaves that range; a number typed
// outside it is stepped as it is. Leading zeros and hex forms are written back as decimal.
// A text that is not a whole number throws EConvertError.
QString stepUp(const QString &boxText);
QString stepDown(const QString &boxText);

} // namespace thsensor
