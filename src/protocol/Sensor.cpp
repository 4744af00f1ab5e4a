// SPDX-License-Identifier: MIT
#include "protocol/Sensor.h"

namespace thsensor {

// Looks up the sensor's baud rate table, by text in one direction and by code in the other, with
// an empty optional for what is not listed.
QStringList sensorBaudTexts()
{
    QStringList texts;
    for (const BaudRow &row : SensorBaudRates)
        texts << QString::number(row.rate);
    return texts;
}

std::optional<std::uint8_t> BaudCode(const QString &baudText)
{
    for (const BaudRow &row : SensorBaudRates) {
        // Compared as text, so "09600" or " 9600" finds no row.
        if (baudText == QString::number(row.rate))
            return row.code;
    }
    return std::nullopt;
}

std::optional<std::int32_t> baudOfCode(std::uint8_t code)
{
    for (const BaudRow &row : SensorBaudRates) {
        if (row.code == code)
            return row.rate;
    }
    return std::nullopt;
}

} // namespace thsensor
