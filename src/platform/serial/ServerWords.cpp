// SPDX-License-Identifier: MIT
#include "platform/serial/ServerWords.h"

#include <cstdint>

namespace thsensor {

namespace {

// Text as a server writes it: a tab, a carriage return before the line feed, and anything
// but the other control characters (bytes from 0x80 on are UTF-8's). No Modbus reply is text:
// its function code (3, 6, 0x83 and 0x86 here) or an exception's code is a control character
// within its first three bytes.
bool isText(char c)
{
    const auto b = std::uint8_t(c);
    return b == '\t' || b == '\r' || (b >= 0x20 && b != 0x7F);
}

QByteArray withoutReturns(QByteArrayView line)
{
    while (line.endsWith('\r'))
        line.chop(1);
    return line.toByteArray();
}

} // namespace

FirstBytes judgeFirstBytes(QByteArrayView bytes, bool closed, bool (*isFrame)(QByteArrayView))
{
    using Verdict = FirstBytes::Verdict;
    // `end` bytes make the line, its break among them when it has one; a frame would carry
    // its CRC there.
    const auto judged = [&](qsizetype end, bool broken) {
        const QByteArrayView whole = bytes.first(end);
        const QByteArray words = withoutReturns(broken ? whole.chopped(1) : whole);
        if (words.isEmpty() || (isFrame && isFrame(whole)))
            return FirstBytes {Verdict::Data, {}};
        return FirstBytes {Verdict::Words, words};
    };
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n')
            return judged(i + 1, true);
        if (!isText(bytes[i]))
            return FirstBytes {Verdict::Data, {}};
    }
    if (closed && !bytes.isEmpty())
        return judged(bytes.size(), false);
    if (bytes.size() > LongestServerLine)
        return FirstBytes {Verdict::Data, {}};
    return FirstBytes {};
}

} // namespace thsensor
