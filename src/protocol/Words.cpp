// SPDX-License-Identifier: MIT
#include "protocol/Words.h"

#include "protocol/Sensor.h"

namespace thsensor {

// Turns protocol data into display text: raw bytes as hex, counts with their noun, and readings as
// values with units. Both forms of describeReading pass through the template readingText and
// differ only in the function that writes a number, so separators, names and units stay the same
// in both.
QString hexBytes(QByteArrayView bytes)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    QString text;
    text.reserve(bytes.size() * 3);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // Made unsigned before the shift, since a plain char may be negative and would index
        // before the table. 0xA3 gives digits 10 and 3, "A3".
        const auto byte = std::uint8_t(bytes[i]);
        if (i > 0)
            text += QLatin1Char(' ');
        text += QLatin1Char(Digits[byte >> 4]);
        text += QLatin1Char(Digits[byte & 0x0F]);
    }
    return text;
}

QString plural(qsizetype n, const char *one, const char *many)
{
    // Zero takes the plural, "0 bytes".
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

QString andMoreBytes(qsizetype extra)
{
    return extra > 0 ? QStringLiteral(", and %1 more").arg(plural(extra, "byte", "bytes"))
                     : QString();
}

namespace {

template<typename Number>
QString readingText(const Reading &reading, Number number)
{
    QString text;
    for (std::size_t i = 0; i < ReadRegisters.size(); ++i) {
        if (i > 0)
            text += QStringLiteral(" · ");
        if (ValuesNamed)
            text += QString::fromUtf16(ReadRegisters[i].displayName) + QLatin1Char(' ');
        text += number(reading.tenths[i]) + QLatin1Char(' ')
            + QString::fromUtf16(ReadRegisters[i].unit);
    }
    return text;
}

} // namespace

QString describeReading(const Reading &reading, const QLocale &locale)
{
    return readingText(reading,
                       [&locale](std::int32_t tenths) { return FormatTenths(tenths, locale); });
}

QString describeReading(const Reading &reading, QString (*number)(std::int32_t tenths))
{
    return readingText(reading, number);
}

} // namespace thsensor
