// Asserts: checking and decoding any burst never reads past its bytes (the input is copied to
// a block of exactly its size, so AddressSanitizer sees any overread), a burst that checks
// Valid always decodes, the decoded texts are the numbers of bytes 3-6, and an echo is either
// the whole request or nothing.
#include "Reply.h"

#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    auto burst = std::make_unique<std::uint8_t[]>(size);
    std::copy(data, data + size, burst.get());

    if (size >= 8) {
        // The first 8 bytes play the request, the rest the burst that answers it.
        const std::size_t echo = EchoLength(burst.get() + 8, size - 8, burst.get(), 8);
        if (echo != 0 && echo != 8)
            std::abort();
        CheckReadReply(burst.get() + 8 + echo, size - 8 - echo, burst[0]);
    }
    const ReplyCheck check = CheckReadReply(burst.get(), size);
    const std::optional<Reading> reading = DecodeReading(burst.get(), size, QLocale::c());
    if (check == ReplyCheck::Valid && !reading)
        std::abort();
    if (size < 7) {
        if (reading)
            std::abort();
        return 0;
    }
    const int t = burst[3] * 256 + burst[4];
    const int h = burst[5] * 256 + burst[6];
    const double temperature = (t > 32768 ? t - 65536 : t) / 10.0;
    if (reading->temperature.toDouble() != temperature || reading->humidity.toDouble() != h / 10.0)
        std::abort();
    return 0;
}
