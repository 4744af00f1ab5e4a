// SPDX-License-Identifier: MIT
#pragma once

#include "protocol/Reply.h"

#include <QByteArrayView>
#include <QLocale>
#include <QString>

namespace thsensor {

// The words every display shares, made in one place so that they read the same everywhere.

// "01 03 00 00": two upper-case digits a byte, one space between.
QString hexBytes(QByteArrayView bytes);

// "1 byte", "2 bytes".
QString plural(qsizetype n, const char *one, const char *many);

// ", and 2 bytes more" after a whole answer; nothing when there are none.
QString andMoreBytes(qsizetype extra);

// "25.3 °C · 62.5 %RH": each value of the register table with its unit, in the locale.
QString describeReading(const Reading &reading, const QLocale &locale = QLocale());
// The same, each value written by `number`: for texts that keep a notation of their own.
QString describeReading(const Reading &reading, QString (*number)(std::int32_t tenths));

} // namespace thsensor
