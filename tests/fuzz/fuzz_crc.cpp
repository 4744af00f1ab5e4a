// SPDX-License-Identifier: MIT
// Asserts: for any bytes b, CRC_Check(BytesToHexText(b)) equals the CRC of b (up to the 256
// bytes the text decoder keeps), and CRC_Check on the raw input as text never fails.
#include "protocol/Crc.h"
#include "protocol/Frames.h"

#include <cstdlib>

using namespace thsensor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = BytesToHexText(data, size);
    const std::size_t kept = size < 256 ? size : 256;
    if (CRC_Check(text) != crc16Modbus(data, kept))
        std::abort();

    // Arbitrary text: must stay inside its buffer whatever the runs look like.
    CRC_Check(QString::fromLatin1(reinterpret_cast<const char *>(data), qsizetype(size)));
    return 0;
}
