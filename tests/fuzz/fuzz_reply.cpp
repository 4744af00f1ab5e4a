// SPDX-License-Identifier: MIT
// Asserts: judging any burst against any request never reads past either (both are copied to
// blocks of exactly their size, so AddressSanitizer sees any overread), a burst judged an
// answer always carries its reading, and the reading is the numbers of the answer's bytes 3-6.
#include "protocol/Reply.h"

#include <cstdlib>
#include <memory>

using namespace thsensor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 8)
        return 0;
    // The first 8 bytes play the request, the rest the burst that answers it.
    auto request = std::make_unique<char[]>(8);
    std::copy(data, data + 8, request.get());
    const std::size_t burstSize = size - 8;
    auto burst = std::make_unique<char[]>(burstSize);
    std::copy(data + 8, data + size, burst.get());
    const QByteArrayView requestView(request.get(), 8);
    const QByteArrayView burstView(burst.get(), qsizetype(burstSize));

    judgeConfigurationReply(burstView, requestView);
    judgeReply(burstView, requestView);
    if (expectedReplyLength(burstView, requestView) < 0)
        std::abort();
    const ReplyVerdict verdict = judgeReadReply(burstView, requestView);
    if (!verdict.isAnswer())
        return 0;
    const QByteArrayView answer = burstView.sliced(burstView.size() - verdict.length);
    if (verdict.length < 9 || answer[0] != requestView[0])
        std::abort();
    const int t = std::uint8_t(answer[3]) * 256 + std::uint8_t(answer[4]);
    const int h = std::uint8_t(answer[5]) * 256 + std::uint8_t(answer[6]);
    if (verdict.reading.temperature() != (t > 32768 ? t - 65536 : t)
        || verdict.reading.humidity() != h)
        std::abort();
    return 0;
}
