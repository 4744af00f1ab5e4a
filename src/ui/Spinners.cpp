// SPDX-License-Identifier: MIT
#include "ui/Spinners.h"

#include "platform/core/Conversions.h"

#include <limits>

namespace thsensor {

namespace {

// Steps past the 32-bit range stay where they are instead of wrapping to the other end.
QString step(const QString &boxText, int delta, int overshoot, int bound)
{
    const std::int64_t v = std::int64_t(StrToInt(boxText)) + delta;
    if (v > std::numeric_limits<std::int32_t>::max()
        || v < std::numeric_limits<std::int32_t>::min())
        return QString::number(StrToInt(boxText));
    return v == overshoot ? QString::number(bound) : QString::number(v);
}

} // namespace

QString stepUp(const QString &boxText)
{
    return step(boxText, +1, 256, 255);
}

QString stepDown(const QString &boxText)
{
    return step(boxText, -1, -1, 0);
}

} // namespace thsensor
