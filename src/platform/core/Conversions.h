// SPDX-License-Identifier: MIT
#pragma once

#include <QLocale>
#include <QString>

#include <cstdint>

namespace thsensor {

// Whole-number text: optional leading blanks, an optional sign, then decimal digits or hex
// digits after "$", "x", "X", "0x" or "0X". The value must fit 32 bits signed. Anything else
// throws EConvertError("'text' is not a valid integer value").
std::int32_t StrToInt(const QString &text);

// General format, at most 15 significant digits, no trailing zeros, no group separator,
// ASCII digits and minus, with the locale's decimal separator. The default locale is the
// system's unless QLocale::setDefault() chose another.
QString FloatToText(double value, const QLocale &locale = QLocale());

} // namespace thsensor
