// SPDX-License-Identifier: MIT
#include "platform/core/LineTiming.h"

#include <QDeadlineTimer>

#include <algorithm>

namespace thsensor {

using namespace std::chrono_literals;

// Reads the monotonic clock and does the arithmetic of serial timing: the bits of a character give
// the time bytes take on the line, and a character's time gives the gap between frames.
qint64 nowNs()
{
    return QDeadlineTimer::current(Qt::PreciseTimer).deadlineNSecs();
}

double bitsPerCharacter(int dataBits, bool parity, double stopBits)
{
    return 1 + dataBits + (parity ? 1 : 0) + stopBits;
}

std::chrono::nanoseconds wireTime(qsizetype bytes, std::int32_t baudRate, double bitsPerCharacter)
{
    // A rate of 0 or less counts as 1, so the division holds; 8 bytes of 10 bits at 9600 baud give
    // 8333333 ns.
    return std::chrono::nanoseconds(
        qint64(double(bytes) * bitsPerCharacter * 1e9 / std::max<std::int32_t>(1, baudRate)));
}

std::chrono::milliseconds roundTrip(qint64 requestOnLineNs, qint64 replyLastByteNs)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::nanoseconds(std::max<qint64>(0, replyLastByteNs - requestOnLineNs)));
}

std::chrono::nanoseconds frameGap(std::chrono::nanoseconds characterTime)
{
    // In integers: a character of 1041666 ns gives 3645831 ns, while at 115200 baud the floor
    // wins.
    return std::max<std::chrono::nanoseconds>(1750us, characterTime * 35 / 10);
}

} // namespace thsensor
