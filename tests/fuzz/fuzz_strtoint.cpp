// SPDX-License-Identifier: MIT
// Asserts: StrToInt either throws EConvertError naming the text or returns a value whose
// decimal form converts back to the same value; a plain decimal input round-trips exactly.
#include "platform/core/Conversions.h"
#include "platform/core/Exceptions.h"

#include <cstdlib>

using namespace thsensor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    std::int32_t value = 0;
    try {
        value = StrToInt(text);
    } catch (const EConvertError &error) {
        // A long text is quoted cut short.
        if (error.Message()
            != QStringLiteral("'%1' is not a valid integer value").arg(quotedInMessage(text)))
            std::abort();
        return 0;
    }
    if (StrToInt(QString::number(value)) != value)
        std::abort();
    bool ok = false;
    const qlonglong reference = text.toLongLong(&ok, 10);
    if (ok && !text.startsWith(u' ') && !text.startsWith(u'+') && reference != value)
        std::abort();
    return 0;
}
