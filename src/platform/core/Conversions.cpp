// SPDX-License-Identifier: MIT
#include "platform/core/Conversions.h"

#include "platform/core/Exceptions.h"

#include <iterator>
#include <optional>

namespace thsensor {

namespace {

[[noreturn]] void throwNotAnInteger(const QString &text)
{
    throw EConvertError(
        QStringLiteral("'%1' is not a valid integer value").arg(quotedInMessage(text)));
}

// Characters a reader cannot see, or that rearrange or hide what follows them: controls,
// bidirectional and other format characters (zero-width ones among them), unpaired
// surrogates, line and paragraph separators, and every space other than the ASCII one.
bool unseen(char32_t c)
{
    if (c == U' ')
        return false;
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Separator_Space: return true;
    default: return false;
    }
}

// "\0", "\t", "\x1B", "\u202E", "\U000E0041": as a C programmer would write it.
QString visibly(char32_t c)
{
    // The letters C gives the controls it names: "\0", "\a" to "\r".
    static const char letters[] = {'0', 0, 0, 0, 0, 0, 0, 'a', 'b', 't', 'n', 'v', 'f', 'r'};
    if (c < std::size(letters) && letters[c])
        return QStringLiteral("\\") + QLatin1Char(letters[c]);
    const auto hex = [c](const char *prefix, int digits) {
        return QLatin1String(prefix)
            + QString::number(uint(c), 16).toUpper().rightJustified(digits, u'0');
    };
    if (c < 0x80)
        return hex("\\x", 2);
    if (c < 0x10000)
        return hex("\\u", 4);
    return hex("\\U", 8);
}

std::optional<int> digitValue(QChar c, int base)
{
    const char16_t u = c.unicode();
    int value = -1;
    if (u >= u'0' && u <= u'9')
        value = u - u'0';
    else if (base == 16 && u >= u'a' && u <= u'f')
        value = u - u'a' + 10;
    else if (base == 16 && u >= u'A' && u <= u'F')
        value = u - u'A' + 10;
    if (value < 0)
        return std::nullopt;
    return value;
}

} // namespace

std::int32_t StrToInt(const QString &text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text.at(i) == u' ')
        ++i;

    bool negative = false;
    if (i < n && (text.at(i) == u'+' || text.at(i) == u'-')) {
        negative = text.at(i) == u'-';
        ++i;
    }

    int base = 10;
    if (i < n && (text.at(i) == u'$' || text.at(i) == u'x' || text.at(i) == u'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text.at(i) == u'0'
               && (text.at(i + 1) == u'x' || text.at(i + 1) == u'X')) {
        base = 16;
        i += 2;
    }

    if (i == n)
        throwNotAnInteger(text);

    // Accumulate the magnitude in 64 bits; stop as soon as it cannot fit 32 bits signed.
    const std::int64_t limit = negative ? std::int64_t(1) << 31 : (std::int64_t(1) << 31) - 1;
    std::int64_t magnitude = 0;
    for (; i < n; ++i) {
        const std::optional<int> digit = digitValue(text.at(i), base);
        if (!digit)
            throwNotAnInteger(text);
        magnitude = magnitude * base + *digit;
        if (magnitude > limit)
            throwNotAnInteger(text);
    }
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

QString quotedInMessage(const QString &outside, qsizetype length)
{
    QString shown;
    const auto end = outside.cend();
    for (auto it = outside.cbegin(); it != end;) {
        // One character, a surrogate pair whole; an unpaired half is a character of its own.
        const auto start = it;
        char32_t c = it->unicode();
        ++it;
        if (QChar::isHighSurrogate(c) && it != end && it->isLowSurrogate()) {
            c = QChar::surrogateToUcs4(char16_t(c), it->unicode());
            ++it;
        }
        const QString piece = unseen(c) ? visibly(c) : QString(start, it - start);
        if (shown.size() + piece.size() > length) {
            shown += QChar(0x2026);
            break;
        }
        shown += piece;
    }
    return shown;
}

QString FloatToText(double value, const QLocale &locale)
{
    // Only the separator is the region's: digits stay ASCII where the region writes native
    // ones (Arabic, Persian), as a reading on a sensor's data sheet does.
    QString text = QLocale::c().toString(value, 'g', 15);
    const qsizetype point = text.indexOf(u'.');
    if (point >= 0)
        text.replace(point, 1, locale.decimalPoint());
    return text;
}

} // namespace thsensor
